// A software OpenGL ES 1 drawing surface: the calls a player needs to show an RGB565
// texture on a quad (framebuffer and renderbuffer objects, one 2-D texture, an orthographic
// projection, vertex and texture-coordinate arrays, triangle strips, read pixels), with
// GL-style error codes. A renderbuffer takes its storage from a Display and presents to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace platform {
class Display;
}

namespace platform::gles {

using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;
using GLfloat = float;
using GLboolean = unsigned char;
using GLbitfield = unsigned int;

constexpr GLenum GL_NO_ERROR = 0;
constexpr GLenum GL_INVALID_ENUM = 0x0500;
constexpr GLenum GL_INVALID_VALUE = 0x0501;
constexpr GLenum GL_INVALID_OPERATION = 0x0502;
constexpr GLenum GL_OUT_OF_MEMORY = 0x0505;
constexpr GLenum GL_INVALID_FRAMEBUFFER_OPERATION_OES = 0x0506;

constexpr GLenum GL_TEXTURE_2D = 0x0DE1;
constexpr GLenum GL_TEXTURE_MAG_FILTER = 0x2800;
constexpr GLenum GL_TEXTURE_MIN_FILTER = 0x2801;
constexpr GLenum GL_NEAREST = 0x2600;
constexpr GLenum GL_LINEAR = 0x2601;
constexpr GLenum GL_DITHER = 0x0BD0;
constexpr GLenum GL_PROJECTION = 0x1701;
constexpr GLenum GL_MODELVIEW = 0x1700;
constexpr GLenum GL_VERTEX_ARRAY = 0x8074;
constexpr GLenum GL_TEXTURE_COORD_ARRAY = 0x8078;
constexpr GLenum GL_TEXTURE_ENV = 0x2300;
constexpr GLenum GL_TEXTURE_ENV_MODE = 0x2200;
constexpr GLenum GL_REPLACE = 0x1E01;
constexpr GLenum GL_RGB = 0x1907;
constexpr GLenum GL_RGBA = 0x1908;
constexpr GLenum GL_UNSIGNED_BYTE = 0x1401;
constexpr GLenum GL_UNSIGNED_SHORT_5_6_5 = 0x8363;
constexpr GLenum GL_FLOAT = 0x1406;
constexpr GLenum GL_TRIANGLE_STRIP = 0x0005;
constexpr GLbitfield GL_COLOR_BUFFER_BIT = 0x4000;
constexpr GLenum GL_PACK_ALIGNMENT = 0x0D05;
constexpr GLenum GL_RENDERBUFFER_OES = 0x8D41;
constexpr GLenum GL_FRAMEBUFFER_OES = 0x8D40;
constexpr GLenum GL_COLOR_ATTACHMENT0_OES = 0x8CE0;
constexpr GLenum GL_RENDERBUFFER_WIDTH_OES = 0x8D42;
constexpr GLenum GL_RENDERBUFFER_HEIGHT_OES = 0x8D43;

// One context: its objects and state. Made current per thread.
class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Makes the context current on the calling thread (null clears it).
    static bool setCurrentContext(Context* context);
    static Context* currentContext();

    // Gives the bound renderbuffer RGB565 storage of the display's size and presents to it.
    // `turned`: what is drawn lies a quarter turn round for a screen held on its side (see
    // DisplayFrame), and the display shows it turned back.
    bool renderbufferStorageFromDisplay(GLenum target, std::shared_ptr<Display> display, int width,
                                        int height, bool turned = false);
    // Shows the bound renderbuffer on its display, which takes its pixels over: until drawn
    // again, the renderbuffer holds an earlier picture.
    bool presentRenderbuffer(GLenum target);

    struct Renderbuffer {
        int width = 0, height = 0;
        std::vector<uint16_t> pixels; // bottom row first
        std::shared_ptr<Display> display;
        bool turned = false;
        // A clear is carried out when the pixels are next drawn or read, and a draw then
        // leaves out the pixels it covers itself.
        bool clearPending = false;
        uint16_t clearWith = 0;
    };
    struct Texture {
        int width = 0, height = 0;
        std::vector<uint16_t> texels; // row 0 is t = 0
        GLenum minFilter = GL_LINEAR, magFilter = GL_LINEAR;
    };

    GLenum error = GL_NO_ERROR;
    void setError(GLenum e) {
        if (error == GL_NO_ERROR)
            error = e;
    }

    GLuint nextName = 1;
    std::map<GLuint, Renderbuffer> renderbuffers;
    std::map<GLuint, GLuint> framebuffers; // framebuffer → colour renderbuffer (0: none)
    std::map<GLuint, Texture> textures;
    GLuint boundRenderbuffer = 0, boundFramebuffer = 0, boundTexture = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    GLint scissor[4] = {0, 0, 0, 0};
    GLenum matrixMode = GL_MODELVIEW;
    // x' = m[0] x + m[2], y' = m[1] y + m[3] for the projection; model-view stays identity.
    float projection[4] = {1, 1, 0, 0};
    bool texturing = false, dither = true, vertexArray = false, texCoordArray = false;
    GLenum texEnvMode = 0;
    const GLfloat* vertices = nullptr;
    GLint vertexSize = 0;
    const GLfloat* texCoords = nullptr;
    GLint texCoordSize = 0;
    GLint packAlignment = 4;
    uint16_t clearColor = 0;
};

GLenum glGetError();
void glGenRenderbuffersOES(GLsizei n, GLuint* names);
void glBindRenderbufferOES(GLenum target, GLuint name);
void glDeleteRenderbuffersOES(GLsizei n, const GLuint* names);
void glGenFramebuffersOES(GLsizei n, GLuint* names);
void glBindFramebufferOES(GLenum target, GLuint name);
void glDeleteFramebuffersOES(GLsizei n, const GLuint* names);
void glFramebufferRenderbufferOES(GLenum target, GLenum attachment, GLenum rbTarget,
                                  GLuint renderbuffer);
void glGetRenderbufferParameterivOES(GLenum target, GLenum pname, GLint* value);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
void glScissor(GLint x, GLint y, GLsizei width, GLsizei height);
void glGenTextures(GLsizei n, GLuint* names);
void glBindTexture(GLenum target, GLuint name);
void glDeleteTextures(GLsizei n, const GLuint* names);
void glTexParameteri(GLenum target, GLenum pname, GLint value);
void glEnable(GLenum cap);
void glDisable(GLenum cap);
void glMatrixMode(GLenum mode);
void glOrthof(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
              GLfloat zFar);
void glEnableClientState(GLenum array);
void glTexEnvi(GLenum target, GLenum pname, GLint value);
void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const void* pixels);
void glClear(GLbitfield mask);
void glVertexPointer(GLint size, GLenum type, GLsizei stride, const GLfloat* pointer);
void glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const GLfloat* pointer);
void glDrawArrays(GLenum mode, GLint first, GLsizei count);
void glPixelStorei(GLenum pname, GLint value);
void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  void* pixels);

} // namespace platform::gles

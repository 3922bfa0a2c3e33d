// Under ThreadSanitizer: FFmpeg is not built with it, so the hand-over of frame buffers
// between the decoder's own threads and ours (reference counts kept with atomics inside
// libavutil, progress inside libavcodec) is invisible to it, and every free of such a
// buffer is reported as a race. Those reports say nothing about our code; races in our
// code still show, as our frames are on the stack of their first access.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavutil.so\n"
           "race:libavcodec.so\n";
}
#endif

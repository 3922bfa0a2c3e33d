// An upload is written beside its target and renamed over it once complete. These take the
// cost of the version being replaced off the path of the upload and of its reply.
#pragma once

#include <string>

namespace kestrel {

// Called when an upload to `path` begins: the cached pages of the file there are given back
// at once, on a thread of its own, so that the upload's writes reuse that memory instead of
// keeping both versions cached. The file itself is untouched; a link in its place is not
// followed.
void releaseCachedVersion(const std::string& path);

// Renames `from` over `to`, as rename(2), and returns its errno (0 on success). Freeing the
// replaced file's pages and blocks happens when its last reference goes, which for a large
// file takes long enough to hold up a reply or the run loop; that reference is dropped on a
// thread of its own after the rename.
int renameOver(const std::string& from, const std::string& to);

// The hidden name an upload is written under in `folder` until it is complete: a new one on
// each call.
std::string uploadTemporaryPath(const std::string& folder);
// True for names that uploadTemporaryPath gives: they are never listed.
bool isUploadTemporary(const std::string& name);
// Removes the upload temporaries below `folder` left by a run that ended in mid-upload.
// Returns how many were removed. Links are not followed.
int removeStaleUploads(const std::string& folder);

} // namespace kestrel

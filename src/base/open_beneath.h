// openBeneath (base/files.h) without following any symbolic link at all: every
// element of `rel` must be a real folder or file inside rootFD (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; a link on the way fails with ELOOP).
// Where the kernel lacks that lookup, the same one-name-at-a-time walk without
// links as openBeneath. Writers that create files under a destination they own
// use it so that no link, planted or extracted, can send a write elsewhere.
#pragma once

#include <sys/types.h>

#include <string_view>

struct open_how;

namespace quarnel {

// The openat2 system call, tried again while it fails with EAGAIN or EINTR. With
// RESOLVE_BENEATH or RESOLVE_IN_ROOT the kernel answers EAGAIN when a rename or mount anywhere
// on the machine raced the lookup of a ".." and asks the caller to try again; under load that
// happens to ordinary lookups. Answers the descriptor, or -1 with errno.
int SysOpenat2(int dirfd, const char* path, const open_how& how);

int openBeneathNoLinks(int rootFD, std::string_view rel, int flags, mode_t mode = 0);

}  // namespace quarnel

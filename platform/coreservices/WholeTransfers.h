// Reading and writing a whole block of a file: pread and pwrite may move fewer
// bytes than asked, or be interrupted by a signal before moving any, so every
// caller that needs all of a block goes on until it is moved.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Reads all n bytes at offset at; false when the file ends or a read fails
// first (errno tells why for a failure).
bool SkyloomReadAllAt(int fd, void* to, size_t n, off_t at);
// Writes all n bytes at offset at; false when a write fails or writes nothing
// first (errno tells why for a failure).
bool SkyloomWriteAllAt(int fd, const void* from, size_t n, off_t at);

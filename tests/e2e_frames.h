// The frame helpers of the end-to-end tools: raw bytes on a Unix-domain socket,
// framed as the service frames them, with no part of the service's own code
// in between, so that a fault there cannot hide in the tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

// Writes all of `s`; false when a write fails or accepts nothing.
bool write_all(int fd, const std::string& s);

// `payload` behind its frame header (one to four bytes, length times 4 plus
// the header's size less one, little-endian).
std::string frame(const std::string& payload);

// Reads until `into` holds `n` bytes, each wait at most `timeout_ms`
// milliseconds. 1 = got the bytes, 0 = closed, -1 = timeout or error.
int read_exact(int fd, std::string& into, size_t n, int timeout_ms);

// One frame: "recv <text>", "closed" or "timeout" (each wait at most
// `timeout_ms` milliseconds).
std::string recv_frame(int fd, int timeout_ms);

// A connected descriptor, or -1 with errno telling why.
int connect_to(const char* path);

}  // namespace e2e

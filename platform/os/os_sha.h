// SHA digests of the terminal OS library: SHA-1 and the SHA-2 family over OpenSSL.
// Any thread; no state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest digest OsSHA writes (SHA-512).
enum { OS_SHA_MAX_DIGEST = 64 };

// Digest of `length` bytes at `data` into `digest` by `type`: 1 SHA-1 (20 bytes), 224, 256, 384,
// 512 SHA-224 ... SHA-512 (28, 32, 48, 64 bytes); `digest` must hold that many bytes (at most
// OS_SHA_MAX_DIGEST). Returns the digest length, or -1 for an unknown type, a null digest, null
// data with a non-zero length, or a failure of the library (then nothing is written).
int OsSHA(int type, const void *data, size_t length, uint8_t *digest);

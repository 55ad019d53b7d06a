// SHA digests for the program (user password digests, request signatures), computed with
// OpenSSL's one-shot EVP digest.
#include "platform/os/os_sha.h"

#include <openssl/evp.h>

int OsSHA(int type, const void *data, size_t length, uint8_t *digest)
{
    const EVP_MD *md = nullptr;
    switch (type) {
    case 1: md = EVP_sha1(); break;
    case 224: md = EVP_sha224(); break;
    case 256: md = EVP_sha256(); break;
    case 384: md = EVP_sha384(); break;
    case 512: md = EVP_sha512(); break;
    default: return -1;
    }
    // Null data is accepted with length 0, which gives the digest of the empty message.
    if (!digest || (!data && length))
        return -1;
    static const unsigned char empty = 0;
    // Hashing into a local buffer keeps the caller's digest untouched if the library fails.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    // For null data the pointer goes to a dummy byte, which is not read because the length is 0.
    if (EVP_Digest(data ? data : &empty, length, out, &outLen, md, nullptr) != 1 ||
        outLen > OS_SHA_MAX_DIGEST)
        return -1;
    for (unsigned int i = 0; i < outLen; i++)
        digest[i] = out[i];
    return (int)outLen;
}

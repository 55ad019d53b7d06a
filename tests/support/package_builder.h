// Test packages: zip or 7-Zip archives written with libarchive's writers from a list of entries
// (names as given, "../" ones too), the OS signing trailer made with a test RSA key (generated
// per test run with OpenSSL), and small "appinfo" texts.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> PkgEntries;

// The archive bytes of the entries ("name/" for a folder); format "zip" or "7z".
inline std::string Pkg_archive(const PkgEntries &entries, const std::string &format = "zip")
{
    struct archive *a = archive_write_new();
    if (format == "7z")
        archive_write_set_format_7zip(a);
    else
        archive_write_set_format_zip(a);
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto &e : entries) {
        struct archive_entry *en = archive_entry_new();
        archive_entry_set_pathname(en, e.first.c_str());
        bool dir = !e.first.empty() && e.first.back() == '/';
        archive_entry_set_filetype(en, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(en, dir ? 0755 : 0644);
        archive_entry_set_size(en, dir ? 0 : (la_int64_t)e.second.size());
        archive_write_header(a, en);
        if (!dir && !e.second.empty())
            archive_write_data(a, e.second.data(), e.second.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

// A fresh RSA-2048 key pair: the private key (owned by the caller, EVP_PKEY_free) and its public
// half as PEM text.
inline EVP_PKEY *Pkg_newKey(std::string *publicPem)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    char *p;
    long n = BIO_get_mem_data(b, &p);
    publicPem->assign(p, (size_t)n);
    BIO_free(b);
    return key;
}

// `data` followed by the 284-byte signing trailer made with `key`.
inline std::string Pkg_sign(const std::string &data, EVP_PKEY *key)
{
    unsigned char sig[256] = {};
    size_t sigLen = sizeof sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig, &sigLen, (const unsigned char *)data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    std::string out = data;
    out.append((const char *)sig, 256);
    out.append(12, '\0');
    std::string tag = "SIGNED_VER:1";
    tag.resize(16, '\0');
    return out + tag;
}

inline std::string Pkg_appInfo(const std::string &id, const std::string &name, const std::string &version,
                               const std::string &date)
{
    return "id=" + id + "\ndesc=" + name + " " + version + "\nname=" + name + "\nversion=" + date + "\n";
}

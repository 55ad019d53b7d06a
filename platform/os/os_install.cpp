// Simulated installation calls of the terminal OS: archives unpacked into the sandbox's
// application folders, OS packages, public keys and the firmware image recorded under sim/.
#include "platform/os/os_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/os_sha.h"
#include "platform/os/sandbox.h"

namespace {

// These are terminal paths, turned into host paths by the Sandbox_ calls. The folder names end in
// "/" so that a name can be appended directly.
const char kAppDir[] = "/data/app/";
const char kPackages[] = "/sim/os_packages";
const char kKeyDir[] = "/sim/os_keys/";
// One line, "pending NAME HASH" after OsFirmwareUpgrade and "installed NAME HASH" once
// OsFirmware_applyPending has run.
const char kFirmware[] = "/sim/os_firmware";
const char kFirmwareImage[] = "/sim/os_firmware.bin";
const char kLog[] = "/sim/install.log";

typedef std::vector<unsigned char> Bytes;

// A log that cannot be opened is passed over silently, so logging does not change the result of an
// installation.
void logLine(const std::string &line)
{
    Sandbox_mkdirs("/sim");
    FILE *f = Sandbox_fopen(kLog, "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Hands rc back so that a caller can log and return in one statement, giving lines such as
// "install firmware - /tmp/fw.bin 0".
int logged(int rc, const std::string &what)
{
    logLine(what + " " + std::to_string(rc));
    return rc;
}

// Appends to out without clearing it, so callers pass an empty buffer.
bool readWhole(const char *path, Bytes *out)
{
    FILE *f = Sandbox_fopen(path, "rb");
    if (!f)
        return false;
    unsigned char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    // A read error ends the loop just as the end of the file does; only ferror tells a complete
    // file from a cut one, and it must be asked before fclose.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

std::string baseName(const char *path)
{
    // "/tmp/a.pkg" gives "a.pkg". A path ending in "/" gives an empty name, which plainName then
    // refuses.
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// A single plain name: not empty, no "/", not "." or "..".
bool plainName(const std::string &s)
{
    // Checked before a name is joined to a folder path, so that the result is a direct child of
    // that folder.
    return !s.empty() && s.find('/') == std::string::npos && s != "." && s != "..";
}

std::string sha256Hex(const unsigned char *p, size_t n)
{
    uint8_t d[32];
    // Anything but the 32 bytes of a SHA-256 digest counts as failure and gives an empty text.
    if (OsSHA(256, p, n, d) != 32)
        return "";
    char hex[65];
    // Each snprintf writes two digits and a terminator that the next one overwrites; the last
    // terminator lands on hex[64].
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

bool hasTrailer(const Bytes &b)
{
    // The size test has to come first, or the pointer would start before the buffer. Only the text
    // of the tag is compared, not the rest of its field.
    return b.size() >= OS_SIGN_TAG_SIZE &&
           memcmp(b.data() + b.size() - OS_SIGN_TAG_SIZE, OS_SIGN_TAG, strlen(OS_SIGN_TAG)) == 0;
}

// A key file that cannot be opened or parsed gives false like a signature that does not match, so
// archiveBytes simply goes on to the next key.
bool verifyWith(const char *keyPath, const unsigned char *data, size_t len, const unsigned char *sig)
{
    FILE *f = Sandbox_fopen(keyPath, "r");
    if (!f)
        return false;
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key)
        return false;
    bool ok = false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Only 1 is success for these calls; a mismatch gives 0 and other errors may be negative, so
    // testing for non-zero would be wrong.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1)
        ok = EVP_DigestVerify(ctx, sig, OS_SIGN_SIGNATURE_SIZE, data, len) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The archive bytes of a package file: the whole file, or the file without its trailer when the
// trailer verifies with an installed key. 0, or OS_ERR_SIGNATURE / OS_ERR_BAD_PACKAGE.
int archiveBytes(const Bytes &b, size_t *len)
{
    *len = b.size();
    if (!hasTrailer(b))
        return 0;
    // The tag alone is shorter than a whole trailer. Without this test the subtraction below would
    // wrap round for a tiny file.
    if (b.size() < OS_SIGN_TRAILER_SIZE)
        return OS_ERR_BAD_PACKAGE;
    size_t n = b.size() - OS_SIGN_TRAILER_SIZE;
    // The signature is the first part of the trailer, right after the n signed bytes; the tag
    // closes the file.
    const unsigned char *sig = b.data() + n;
    DIR *dir = Sandbox_opendir(kKeyDir);
    bool ok = false;
    // Tries the installed keys until one verifies. With no key folder dir is null, the loop is
    // skipped and the result is OS_ERR_SIGNATURE.
    while (dir && !ok) {
        struct dirent *e = readdir(dir);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::string p = std::string(kKeyDir) + e->d_name;
        ok = verifyWith(p.c_str(), b.data(), n, sig);
    }
    if (dir)
        closedir(dir);
    if (!ok)
        return OS_ERR_SIGNATURE;
    *len = n;
    return 0;
}

// Owns the libarchive reader. It reads straight from the caller's bytes, so these must outlive the
// object.
struct Archive {
    struct archive *a = nullptr;
    Archive(const unsigned char *p, size_t n)
    {
        a = archive_read_new();
        // Only zip and 7z are enabled; other formats fail in the open or at the first header.
        archive_read_support_format_zip(a);
        archive_read_support_format_7zip(a);
        if (archive_read_open_memory(a, p, n) != ARCHIVE_OK) {
            archive_read_free(a);
            // Set to null after the free, so that the destructor does not free it again and
            // readEntries can see the failure.
            a = nullptr;
        }
    }
    ~Archive()
    {
        if (a)
            archive_read_free(a);
    }
};

// An entry name that stays inside the folder it is unpacked into.
bool safeEntry(const char *name)
{
    if (!name || !name[0] || name[0] == '/' || strchr(name, '\\'))
        return false;
    std::string s = name;
    size_t pos = 0;
    // Compares whole parts between slashes: "a/../b" is refused, while "a..b/c" passes. The last
    // part ends at the end of the text, after which pos is past the size and the loop stops.
    while (pos <= s.size()) {
        size_t end = s.find('/', pos);
        if (end == std::string::npos)
            end = s.size();
        std::string part = s.substr(pos, end - pos);
        if (part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// One archive entry held in memory; data stays empty for a folder.
struct Entry {
    std::string name;
    bool dir;
    std::string data;
};

// Reads every entry; false on an unreadable archive, an unsafe name or a kind of entry other
// than a file or a folder.
bool readEntries(const unsigned char *p, size_t n, std::vector<Entry> *out)
{
    Archive ar(p, n);
    if (!ar.a)
        return false;
    struct archive_entry *e;
    int r;
    // r is kept for the return below: only a regular end of the archive counts as success, and any
    // other code, a warning included, rejects the package.
    while ((r = archive_read_next_header(ar.a, &e)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(e);
        mode_t type = archive_entry_filetype(e);
        // Links and special files are refused here too. Nothing has been written yet: unpack runs
        // only after the whole archive has been read.
        if (!safeEntry(name) || (type != AE_IFREG && type != AE_IFDIR))
            return false;
        Entry en;
        en.name = name;
        // Folder entries usually end in "/"; "data/" becomes "data".
        while (!en.name.empty() && en.name.back() == '/')
            en.name.pop_back();
        en.dir = type == AE_IFDIR;
        if (!en.dir) {
            char buf[8192];
            la_ssize_t got;
            while ((got = archive_read_data(ar.a, buf, sizeof buf)) > 0)
                en.data.append(buf, (size_t)got);
            if (got < 0)
                return false;
        }
        if (!en.name.empty())
            out->push_back(en);
    }
    return r == ARCHIVE_EOF;
}

// The "id" line of an "appinfo" text, trimmed.
std::string appInfoId(const std::string &text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Cuts every byte up to the space from both ends, which includes the CR of a CRLF line: "
        // id = ABC\r" gives the key "id" and the value "ABC".
        auto trim = [](std::string s) {
            size_t a = 0, b = s.size();
            while (a < b && (unsigned char)s[a] <= ' ')
                a++;
            while (b > a && (unsigned char)s[b - 1] <= ' ')
                b--;
            return s.substr(a, b - a);
        };
        // The first "id" line decides, even when its value is empty; plainName then rejects the
        // empty id.
        if (trim(line.substr(0, eq)) == "id")
            return trim(line.substr(eq + 1));
    }
    return "";
}

// Writes over files of the same name and leaves other files in the folder alone. Nothing is rolled
// back on a failure, and every failure is reported as OS_ERR_NO_SPACE.
int unpack(const std::vector<Entry> &entries, const std::string &dir)
{
    if (Sandbox_mkdirs(dir.c_str()) != 0)
        return OS_ERR_NO_SPACE;
    for (const Entry &e : entries) {
        std::string path = dir + "/" + e.name;
        if (e.dir) {
            if (Sandbox_mkdirs(path.c_str()) != 0)
                return OS_ERR_NO_SPACE;
            continue;
        }
        size_t slash = path.rfind('/');
        // The parent folder is made for each file, because an archive may list a file before its
        // folder or without it.
        if (Sandbox_mkdirs(path.substr(0, slash).c_str()) != 0 ||
            Sandbox_writeFileAtomic(path.c_str(), e.data.data(), e.data.size(), 0644) != 0)
            return OS_ERR_NO_SPACE;
    }
    return 0;
}

bool isDir(const std::string &terminalPath)
{
    struct stat st;
    return Sandbox_stat(terminalPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int installArchive(const char *id, const char *path, int kind)
{
    Bytes b;
    if (!readWhole(path, &b) || b.empty())
        return OS_ERR_FILE_NOT_FOUND;
    size_t len;
    // Comes before the entries are read, so a package whose trailer does not verify never reaches
    // the archive reader.
    int rc = archiveBytes(b, &len);
    if (rc != 0)
        return rc;
    std::vector<Entry> entries;
    if (!readEntries(b.data(), len, &entries))
        return OS_ERR_BAD_PACKAGE;
    std::string want = id ? id : "";
    // A data archive carries no id of its own, so the caller must name an application that is
    // already installed. Its files go into that application's "data" folder.
    if (kind == OS_INSTALL_APPDATA) {
        if (!plainName(want))
            return OS_ERR_INSTALL;
        std::string app = std::string(kAppDir) + want;
        if (!isDir(app))
            return OS_ERR_FILE_NOT_FOUND;
        return unpack(entries, app + "/data");
    }
    const Entry *info = nullptr;
    // Only an "appinfo" at the top of the archive counts, and the last one wins. info points into
    // entries, which must not change from here on.
    for (const Entry &e : entries)
        if (!e.dir && e.name == "appinfo")
            info = &e;
    if (!info)
        return OS_ERR_BAD_PACKAGE;
    std::string pkgId = appInfoId(info->data);
    // The id inside the package names the folder. An id given by the caller is only a cross-check,
    // and an empty or null one skips it.
    if (!plainName(pkgId) || (!want.empty() && want != pkgId))
        return OS_ERR_BAD_PACKAGE;
    std::string app = std::string(kAppDir) + pkgId;
    // An upgrade needs the application's folder; a plain installation makes it when missing.
    if (kind == OS_INSTALL_UPGRADE && !isDir(app))
        return OS_ERR_FILE_NOT_FOUND;
    return unpack(entries, app);
}

// Rewrites a "NAME ..." record file without the line of `name`, with `line` added when given.
// 1 when a line of that name was there, 0 when not, -1 when the file cannot be written.
int replaceRecord(const char *file, const std::string &name, const std::string &line)
{
    std::string out;
    int found = 0;
    FILE *f = Sandbox_fopen(file, "r");
    // A missing file is treated as one without records.
    if (f) {
        char buf[1024];
        while (fgets(buf, sizeof buf, f)) {
            std::string l = buf;
            // The space is part of the comparison, so "core" does not match a line that starts
            // with "core2 ".
            if (l.compare(0, name.size() + 1, name + " ") == 0) {
                found = 1;
                continue;
            }
            out += l;
        }
        fclose(f);
    }
    // An empty line means removal: nothing is put in place of the dropped record.
    if (!line.empty())
        out += line + "\n";
    Sandbox_mkdirs("/sim");
    if (Sandbox_writeFileAtomic(file, out.data(), out.size(), 0644) != 0)
        return -1;
    return found;
}

// The file at path, whose base name (into name) must be a plain one: 0, OS_ERR_INSTALL for
// another name, OS_ERR_FILE_NOT_FOUND when it is missing or empty.
int readNamedFile(const char *path, std::string *name, Bytes *b)
{
    *name = baseName(path);
    if (!plainName(*name))
        return OS_ERR_INSTALL;
    return readWhole(path, b) && !b->empty() ? 0 : OS_ERR_FILE_NOT_FOUND;
}

int installPackage(const char *path)
{
    std::string name;
    Bytes b;
    if (int err = readNamedFile(path, &name, &b))
        return err;
    size_t len;
    int rc = archiveBytes(b, &len);
    if (rc != 0)
        return rc;
    // The hash covers the bytes without the trailer, so a package gives the same record signed or
    // unsigned. Installing it again replaces its line.
    return replaceRecord(kPackages, name, name + " " + sha256Hex(b.data(), len)) < 0 ? OS_ERR_NO_SPACE : 0;
}

int installKey(const char *path)
{
    std::string name;
    Bytes b;
    if (int err = readNamedFile(path, &name, &b))
        return err;
    // Leaves out a trailer, so that the stored file holds only the key text.
    size_t len = hasTrailer(b) && b.size() >= OS_SIGN_TRAILER_SIZE ? b.size() - OS_SIGN_TRAILER_SIZE : b.size();
    BIO *bio = BIO_new_mem_buf(b.data(), (int)len);
    // Parsed only to refuse a file that is no PEM public key; the text itself is stored and
    // verifyWith parses it again when needed.
    EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return OS_ERR_BAD_PACKAGE;
    EVP_PKEY_free(key);
    std::string dst = std::string(kKeyDir) + name;
    if (Sandbox_mkdirs(kKeyDir) != 0 || Sandbox_writeFileAtomic(dst.c_str(), b.data(), len, 0644) != 0)
        return OS_ERR_NO_SPACE;
    return 0;
}

// Callback of nftw; a non-zero result from remove stops the walk and becomes the result of nftw.
int removeTreeEntry(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

} // namespace

int OsInstallFile(const char *id, const char *path, int kind)
{
    // Built before the arguments are checked, so refused calls are logged too, with "-" for a
    // missing id or path.
    std::string what = "install " + std::to_string(kind) + " " + (id && id[0] ? id : "-") + " " +
                       (path ? path : "-");
    if (!path || !path[0])
        return logged(OS_ERR_INSTALL, what);
    int rc;
    switch (kind) {
    case OS_INSTALL_APP:
    case OS_INSTALL_APPDATA:
    case OS_INSTALL_UPGRADE:
        rc = installArchive(id, path, kind);
        break;
    case OS_INSTALL_PACKAGE:
        rc = installPackage(path);
        break;
    case OS_INSTALL_KEY:
        rc = installKey(path);
        break;
    default:
        rc = OS_ERR_INSTALL;
        break;
    }
    return logged(rc, what);
}

int OsUninstallFile(const char *name, int kind)
{
    std::string what = "remove " + std::to_string(kind) + " " + (name ? name : "-");
    if (!name)
        return logged(OS_ERR_INSTALL, what);
    if (kind == OS_INSTALL_PACKAGE) {
        // Records are kept by base name, so the path used for the installation works here as well.
        std::string file = baseName(name);
        if (!plainName(file))
            return logged(OS_ERR_INSTALL, what);
        int r = replaceRecord(kPackages, file, "");
        // replaceRecord's -1, 0 and 1 become OS_ERR_NO_SPACE, OS_ERR_FILE_NOT_FOUND and 0.
        return logged(r < 0 ? OS_ERR_NO_SPACE : r == 0 ? OS_ERR_FILE_NOT_FOUND : 0, what);
    }
    // Only packages and applications can be removed. An application is named by its id, so a path
    // is refused instead of being cut to its base name.
    if (kind != OS_INSTALL_APP || !plainName(name))
        return logged(OS_ERR_INSTALL, what);
    std::string app = std::string(kAppDir) + name;
    if (!isDir(app))
        return logged(OS_ERR_FILE_NOT_FOUND, what);
    char host[SANDBOX_PATH_MAX];
    if (!Sandbox_path(app.c_str(), host, sizeof host) ||
        nftw(host, removeTreeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        return logged(OS_ERR_NO_SPACE, what);
    return logged(0, what);
}

int OsFirmwareUpgrade(const char *path)
{
    std::string what = std::string("install firmware - ") + (path ? path : "-");
    if (!path)
        return logged(OS_ERR_INSTALL, what);
    std::string name;
    Bytes b;
    if (int err = readNamedFile(path, &name, &b))
        return logged(err, what);
    size_t len;
    int rc = archiveBytes(b, &len);
    if (rc != 0)
        return logged(rc, what);
    std::string rec = "pending " + name + " " + sha256Hex(b.data(), len) + "\n";
    Sandbox_mkdirs("/sim");
    // The image is written before the record. OsFirmware_applyPending goes by the record alone, so
    // "pending" must not appear before the image is complete.
    if (Sandbox_writeFileAtomic(kFirmwareImage, b.data(), len, 0644) != 0 ||
        Sandbox_writeFileAtomic(kFirmware, rec.data(), rec.size(), 0644) != 0)
        return logged(OS_ERR_NO_SPACE, what);
    return logged(0, what);
}

int OsFirmware_applyPending()
{
    FILE *f = Sandbox_fopen(kFirmware, "r");
    if (!f)
        return 0;
    char line[512] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got || strncmp(line, "pending ", 8) != 0)
        return 0;
    // Skips the 8 characters of "pending " and keeps the rest with its LF: "pending fw.bin ab12"
    // becomes "installed fw.bin ab12".
    std::string rec = std::string("installed ") + (line + 8);
    // The record changes before the image is deleted; if it cannot be written, the upgrade stays
    // pending with its image in place for another try.
    if (Sandbox_writeFileAtomic(kFirmware, rec.data(), rec.size(), 0644) != 0)
        return 0;
    Sandbox_unlink(kFirmwareImage);
    logLine("firmware installed at reboot");
    return 1;
}

long _SYS_FILE_SIZE_NAME(const char *path)
{
    struct stat st;
    // A folder or other special file gives -1 just like a missing path, so 0 means an empty
    // regular file.
    if (!path || Sandbox_stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (long)st.st_size;
}

// Update packages: the "appinfo" entry read out of the mapped archive with libarchive, its
// identity and version checks, the signing trailer and the settings date.
#include "session/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mxml.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/os_apps.h"
#include "platform/os/os_install.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "session/version.h"

namespace {

// A null `msg` is accepted, so callers pass theirs on unchecked. The copy is bounded by
// PACKAGE_MSG_SIZE and not by the real buffer, so a non-null `msg` must have at least that room.
void setMsg(char *msg, const char *text)
{
    if (msg)
        Str_copy(msg, text, PACKAGE_MSG_SIZE);
}

// The first "x.y.z" that follows a blank.
void descVersion(const char *desc, unsigned v[3])
{
    // Zeros remain when no version is found; Package_getInstalled takes 0.0.0 as "unknown" for the
    // program's own id.
    v[0] = v[1] = v[2] = 0;
    // Each blank is a new try, so words and shorter numbers before the version are passed over: in
    // "App 2.1 build 3.4.5" the try at "2.1" yields two numbers, "build" none, and "3.4.5" all
    // three. A text that begins with its version and has no blank before it gives 0.0.0.
    for (const char *p = std::strchr(desc, ' '); p; p = std::strchr(p + 1, ' ')) {
        unsigned a, b, c;
        if (std::sscanf(p + 1, "%u.%u.%u", &a, &b, &c) == 3) {
            v[0] = a;
            v[1] = b;
            v[2] = c;
            return;
        }
    }
}

// A part decides only when the parts before it are equal, and the comparison is numeric: 1.10.0 is
// above 1.9.7, because 10 > 9 settles it before the last part is looked at. Dates work too when
// passed as year, month, day.
int cmp3(unsigned a0, unsigned a1, unsigned a2, unsigned b0, unsigned b1, unsigned b2)
{
    if (a0 != b0)
        return a0 < b0 ? -1 : 1;
    if (a1 != b1)
        return a1 < b1 ? -1 : 1;
    if (a2 != b2)
        return a2 < b2 ? -1 : 1;
    return 0;
}

// All six numbers are required. A shorter text such as "2024-05-01" returns false but has already
// filled the first three, so a caller that goes on after false must clear `v` itself.
bool readDt(const char *text, unsigned v[6])
{
    return text && std::sscanf(text, "%u-%u-%u %u:%u:%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6;
}

// Reads a whole file (terminal path); false when it cannot be read.
bool readFile(const char *path, std::string *out)
{
    FILE *f = Sandbox_fopen(path, "rb");
    if (!f)
        return false;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
    // file read halfway is not taken for a whole one.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Common body of the two public checks. The order is: file readable, key configured, trailer
// present, key loaded, signature correct. `required` matters only when no key is configured: it
// turns the result 0 into a refusal. The whole file is held in memory because the signature covers
// everything before the trailer.
int verify(const char *path, bool required, char *msg)
{
    const char *keyName = Settings_getAttr("update", "key");
    std::string file;
    if (!readFile(path, &file)) {
        setMsg(msg, "НЕ СМОГ ОТКРЫТЬ ФАЙЛ ОБНОВЛЕНИЯ");
        return -1;
    }
    // The size test comes first, so the tag address cannot fall before the start of the data. The
    // comparison covers just the fixed text at the front of the tag field; the bytes after it may
    // differ from file to file.
    bool signedFile = file.size() >= OS_SIGN_TRAILER_SIZE &&
                      std::memcmp(file.data() + file.size() - OS_SIGN_TAG_SIZE, OS_SIGN_TAG,
                                  std::strlen(OS_SIGN_TAG)) == 0;
    if (!keyName || !keyName[0]) {
        if (!required)
            return 0;
        setMsg(msg, "НЕ ЗАДАН КЛЮЧ ПРОВЕРКИ ПОДПИСИ ОБНОВЛЕНИЙ");
        return -1;
    }
    if (!signedFile) {
        setMsg(msg, "ФАЙЛ ОБНОВЛЕНИЯ НЕ ПОДПИСАН");
        return -1;
    }
    char keyPath[256];
    Path_getDataDir(keyPath, sizeof keyPath);
    Str_cat(keyPath, keyName, sizeof keyPath);
    EVP_PKEY *key = nullptr;
    // A key name with a slash is not opened, which keeps the key file directly inside the data
    // folder. `key` then stays null and ends in the same message as a missing or malformed PEM
    // file.
    if (!std::strchr(keyName, '/')) {
        FILE *f = Sandbox_fopen(keyPath, "r");
        if (f) {
            key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    if (!key) {
        setMsg(msg, "НЕ УДАЛОСЬ ПРОЧИТАТЬ КЛЮЧ ПРОВЕРКИ ПОДПИСИ ОБНОВЛЕНИЙ");
        return -1;
    }
    // Bytes 0 to n - 1 are the signed data and the signature starts at n. With the 284-byte
    // trailer, a file of 1000 bytes has n = 716.
    size_t n = file.size() - OS_SIGN_TRAILER_SIZE;
    bool ok = false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // OpenSSL returns 1 for success and 0 or a negative value otherwise, hence the comparison with
    // 1: a plain truth test would accept an error. A null context leaves `ok` false and may still
    // be passed to the free call.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1)
        ok = EVP_DigestVerify(ctx, (const unsigned char *)file.data() + n, OS_SIGN_SIGNATURE_SIZE,
                              (const unsigned char *)file.data(), n) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        setMsg(msg, "ПОДПИСЬ ФАЙЛА ОБНОВЛЕНИЯ НЕ ВЕРНА");
        return -1;
    }
    return 1;
}

} // namespace

void Kv_split(char *line, char **key, char **value)
{
    if (!line)
        return;
    char *eq = std::strchr(line, '=');
    // Starts at the terminator, so a line without "=" gives an empty value instead of a null one.
    // Later "=" signs stay in the value: "desc=a=b" splits into "desc" and "a=b".
    char *v = line + std::strlen(line);
    if (eq) {
        *eq = 0;
        v = eq + 1;
    }
    if (key)
        *key = Str_trim(line);
    if (value)
        *value = Str_trim(v);
}

long Package_dataLength(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    long size = (long)st.st_size;
    if (size >= OS_SIGN_TAG_SIZE) {
        char tag[OS_SIGN_TAG_SIZE];
        // pread leaves the file position alone, and a short read counts as no trailer. A tagged
        // file of 1284 bytes gives 1000.
        if (pread(fd, tag, sizeof tag, size - OS_SIGN_TAG_SIZE) == (ssize_t)sizeof tag &&
            std::memcmp(tag, OS_SIGN_TAG, std::strlen(OS_SIGN_TAG)) == 0)
            size -= OS_SIGN_TRAILER_SIZE;
    }
    lseek(fd, 0, SEEK_SET);
    // A tagged file shorter than the trailer has gone negative here: 100 bytes would give -184,
    // reported as -1.
    return size < 0 ? -1 : size;
}

int Package_readAppInfo(const char *path, char *buf, size_t size, char *msg)
{
    setMsg(msg, "");
    int fd = path ? Sandbox_open(path, O_RDONLY) : -1;
    if (fd < 0) {
        setMsg(msg, "НЕ СМОГ ОТКРЫТЬ АРХИВ ОБНОВЛЕНИЯ");
        return -1;
    }
    long len = Package_dataLength(fd);
    // The mapping covers the archive without the trailer, since a zip reader looks for the
    // directory record at the end of its data. A length of 0 or -1 skips mmap and takes the same
    // error path.
    void *map = len > 0 ? mmap(nullptr, (size_t)len, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    // A mapping outlives its descriptor, so the file can be closed at once, whether mmap succeeded
    // or not.
    close(fd);
    if (map == MAP_FAILED) {
        setMsg(msg, "НЕ СМОГ ПРОЧИТАТЬ АРХИВ ОБНОВЛЕНИЯ");
        return -1;
    }
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    int r = archive_read_open_memory(a, map, (size_t)len);
    int got = -1;
    if (r == ARCHIVE_OK) {
        struct archive_entry *e;
        while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
            const char *name = archive_entry_pathname(e);
            // The name must match exactly; an entry such as "dir/appinfo" is skipped.
            if (!name || std::strcmp(name, "appinfo") != 0) {
                archive_read_data_skip(a);
                continue;
            }
            size_t total = 0;
            la_ssize_t n = 0;
            // archive_read_data may return less than asked, so it is repeated until the entry
            // ends, an error occurs or size - 1 bytes are in. A longer entry is cut there without
            // an error. With `size` 0 or 1 nothing is read and the result is -1.
            while (size > 1 && total < size - 1 &&
                   (n = archive_read_data(a, buf + total, size - 1 - total)) > 0)
                total += (size_t)n;
            if (n >= 0 && total > 0)
                got = (int)total;
            // Keeps the reason for the message below: a negative libarchive code after a failed
            // read, or 0 for an empty entry. When no entry matched, `r` still holds the code that
            // ended the header loop, ARCHIVE_EOF (1) for a complete archive.
            r = n < 0 ? (int)n : ARCHIVE_OK;
            break;
        }
    }
    if (got < 0 && msg)
        Str_format(msg, PACKAGE_MSG_SIZE, "ПОВРЕЖДЕННЫЙ АРХИВ ОБНОВЛЕНИЯ (код %i)", r);
    // The reader works directly on the mapped bytes, so it must be freed before they are unmapped.
    archive_read_free(a);
    munmap(map, (size_t)len);
    return got;
}

void Package_getInstalled(const char *id, PackageInstalled *out)
{
    std::memset(out, 0, sizeof *out);
    bool own = id && std::strcmp(id, PACKAGE_APP_ID) == 0;
    // Static, so the table takes no stack; every call overwrites it, which rules out concurrent
    // calls.
    static OsAppInfo apps[32];
    int count = OsGetAppInfo(apps, 32);
    // A null id skips the loop and leaves the record all zero. There is no break, so with two
    // records of one id the later one supplies the values.
    for (int i = 0; id && i < count; i++) {
        if (std::strcmp(apps[i].Id, id) != 0)
            continue;
        unsigned v[3];
        descVersion(apps[i].Info, v);
        out->major = v[0];
        out->minor = v[1];
        out->build = v[2];
        unsigned d, m, y;
        // The record's Version text is read as a day.month.year date; the program version came
        // from Info above. Text in another form leaves the date as it was.
        if (std::sscanf(apps[i].Version, "%u.%u.%u", &d, &m, &y) == 3) {
            out->day = (uint16_t)d;
            out->month = (uint16_t)m;
            out->year = (uint16_t)y;
        }
    }
    // Version and date fall back separately: a record with a good version but no readable date
    // keeps its version and takes just the date from the running program.
    if (own && out->major == 0 && out->minor == 0 && out->build == 0) {
        out->major = VERSION_MAJOR;
        out->minor = VERSION_MINOR;
        out->build = VERSION_BUILD;
    }
    if (own && out->year == 0)
        Version_getBuildDateParts(&out->day, &out->month, &out->year);
}

// Lines are weighed in file order and the first refusal or "not needed" returns at once. `result`
// stays -2 until an "id", "desc" or "name" line has been accepted; unknown keys are ignored.
int Package_checkAppInfoFor(const char *id, const char *name, const PackageInstalled *in,
                            const char *text, int length, char *msg)
{
    setMsg(msg, "");
    if (!text || length < 0 || !in || !id || !name) {
        setMsg(msg, "ПОВРЕЖДЕН ФАЙЛ ОПИСАНИЯ ПРИЛОЖЕНИЯ");
        return -2;
    }
    // The entry text comes unterminated, so the string is built from the length, then cut at the
    // first zero byte if there is one.
    std::string all(text, (size_t)length);
    all.resize(std::strlen(all.c_str()));
    int result = -2;
    bool sameVersion = false;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        char *key, *value;
        Kv_split(&line[0], &key, &value);
        if (std::strcmp(key, "id") == 0) {
            if (std::strcmp(value, id) != 0) {
                if (msg)
                    Str_format(msg, PACKAGE_MSG_SIZE, "ПАКЕТ ДРУГОГО ПРИЛОЖЕНИЯ\n'%s'\n'%s'", value, id);
                return -1;
            }
            result = 1;
        } else if (std::strcmp(key, "desc") == 0) {
            unsigned v[3];
            descVersion(value, v);
            // The package is the left side. Against an installed 2.3.10, package 2.3.9 gives -1
            // and ends with 0, while 2.4.0 gives 1 and needs no date check.
            int c = cmp3(v[0], v[1], v[2], in->major, in->minor, in->build);
            if (c < 0) {
                if (msg)
                    Str_format(msg, PACKAGE_MSG_SIZE,
                               "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ:\nТЕКУЩАЯ %u.%u.%u\nОБНОВЛ. %u.%u.%u", in->major,
                               in->minor, in->build, v[0], v[1], v[2]);
                return 0;
            }
            sameVersion = c == 0;
            result = 1;
        } else if (std::strcmp(key, "name") == 0) {
            if (std::strcmp(value, name) != 0) {
                if (msg)
                    Str_format(msg, PACKAGE_MSG_SIZE,
                               "ИМЯ ОБНОВЛЕНИЯ НЕ СООТВЕТСТВУЕТ ПРИЛОЖЕНИЮ\n'%s'\n'%s'", value, name);
                return -1;
            }
            // The build date breaks a tie between equal versions, so this line counts only after a
            // "desc" line has set `sameVersion`.
            result = 1;
        } else if (std::strcmp(key, "version") == 0 && sameVersion) {
            unsigned d = 0, m = 0, y = 0;
            int n = std::sscanf(value, "%u.%u.%u", &d, &m, &y);
            if (n != 3) {
                if (msg)
                    Str_format(msg, PACKAGE_MSG_SIZE,
                               "НЕ УДАЛОСЬ ОПРЕДЛИТЬ ДАТУ СБОРКИ ЗАГРУЖЕНОГО ОБНОВЛЕНИЯ:\n\ncount=%u: %s",
                               (unsigned)(n < 0 ? 0 : n), value);
                // sscanf returns a negative count for an empty value; the message shows that as 0.
                return -1;
            }
            // Passed as year, month, day so that the larger unit decides: 01.04.2024 is newer than
            // 05.03.2024 although its day is smaller. An equal date means the same build and is
            // not installed again.
            if (cmp3(y, m, d, in->year, in->month, in->day) <= 0) {
                if (msg)
                    Str_format(msg, PACKAGE_MSG_SIZE,
                               "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ:\nДАТА ТЕК: %02u.%02u.%u\nДАТА ОБН: %02u.%02u.%u",
                               in->day, in->month, in->year, d, m, y);
                return 0;
            }
        }
    }
    if (result == -2 && msg)
        Str_format(msg, PACKAGE_MSG_SIZE, "ПОВРЕЖДЕН ФАЙЛ ОПИСАНИЯ ПРИЛОЖЕНИЯ\n%s", name);
    return result;
}

int Package_checkAppInfo(const char *name, const char *text, int length, char *msg)
{
    PackageInstalled in;
    Package_getInstalled(PACKAGE_APP_ID, &in);
    return Package_checkAppInfoFor(PACKAGE_APP_ID, name, &in, text, length, msg);
}

const char *App_getOwnName()
{
    static char name[OS_APP_TEXT_MAX];
    static OsAppInfo apps[32];
    // Cleared on every call, so a name found earlier does not survive when the application is no
    // longer listed.
    name[0] = 0;
    int count = OsGetAppInfo(apps, 32);
    for (int i = 0; i < count; i++)
        if (std::strcmp(apps[i].Id, PACKAGE_APP_ID) == 0)
            Str_copy(name, apps[i].Name, sizeof name);
    return name;
}

int Package_verifySignature(const char *path, char *msg) { return verify(path, false, msg); }

int Package_verifySignatureRequired(const char *path, char *msg) { return verify(path, true, msg); }

int Package_checkSettingsDate(const char *fileName, const char *path, char *msg)
{
    setMsg(msg, "");
    if (!fileName)
        fileName = "";
    FILE *f = path ? Sandbox_fopen(path, "r") : nullptr;
    if (!f) {
        if (msg)
            Str_format(msg, PACKAGE_MSG_SIZE, "ОШИБКА ОТКРЫТИЯ ФАЙЛА ОБНОВЛЕНИЯ (%i)\n%s", errno, fileName);
        return -1;
    }
    // Loaded below a node of our own, so that what a broken file leaves half-built is freed with it.
    mxml_node_t *top = mxmlNewElement(MXML_NO_PARENT, "update");
    bool parsed = top && mxmlLoadFile(top, f, MXML_OPAQUE_CALLBACK) != nullptr;
    std::fclose(f);
    if (!parsed) {
        mxmlDelete(top);
        if (msg)
            Str_format(msg, PACKAGE_MSG_SIZE, "СТРУКТУРА ФАЙЛА ОБНОВЛЕНИЯ НЕ СООТВЕТСТВУЕТ XML\n%s", fileName);
        return -1;
    }
    int rc = -1;
    unsigned nw[6] = {}, cur[6] = {};
    mxml_node_t *root = mxmlFindElement(top, top, SETTINGS_ROOT_NAME, nullptr, nullptr, MXML_DESCEND);
    const char *dt = root ? mxmlElementGetAttr(root, "dt") : nullptr;
    if (!root) {
        if (msg)
            Str_format(msg, PACKAGE_MSG_SIZE, "В ФАЙЛЕ ОБНОВЛЕНИЯ НЕ НАЙДЕН РАЗДЕЛ 'zentrova'\n%s", fileName);
    } else if (!dt) {
        if (msg)
            Str_format(msg, PACKAGE_MSG_SIZE, "В РАЗДЕЛЕ 'zentrova' НЕ НАЙДЕН АТРИБУТ 'dt'\n%s", fileName);
    } else if (!readDt(dt, nw)) {
        if (msg)
            Str_format(msg, PACKAGE_MSG_SIZE, "В РАЗДЕЛЕ 'zentrova' НЕ ВЕРНЫЙ ФОРМАТ АТРИБУТА 'dt'\n%s", fileName);
    } else {
        // A current date that is missing or malformed counts as all zeros, so a file with an
        // ordinary date is then newer. The memset also removes numbers a partial parse left
        // behind.
        if (!readDt(Settings_getDt(), cur))
            std::memset(cur, 0, sizeof cur);
        rc = 0;
        // The first differing field ends the loop, which is why "older" needs its own value 2.
        // With current 2024-05-01 and new 2024-04-30 the month gives 2 and stops; if it left 0,
        // the day 30 > 1 would make the file look newer. Both 2 and equality become 0 below.
        for (int i = 0; i < 6 && rc == 0; i++)
            if (cur[i] != nw[i])
                rc = cur[i] < nw[i] ? 1 : 2;
        if (rc != 1) {
            rc = 0;
            // "TEK" in Latin letters, as the field staff read it.
            if (msg)
                Str_format(msg, PACKAGE_MSG_SIZE,
                           "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ\n\nTEK:%04u-%02u-%02u %02u:%02u:%02u\n"
                           "НОВ:%04u-%02u-%02u %02u:%02u:%02u",
                           cur[0], cur[1], cur[2], cur[3], cur[4], cur[5], nw[0], nw[1], nw[2], nw[3],
                           nw[4], nw[5]);
        }
    }
    // `dt` points into this tree, so the tree is freed after the last use of it.
    mxmlDelete(top);
    return rc;
}

// The driver of every fuzz target: runs the target's seed corpus, then mutated inputs, each
// through the target's LLVMFuzzerTestOneInput. In a build with -fsanitize-coverage=trace-pc
// (VODUVIR_FUZZ=ON) it is coverage-guided: an input that reaches code no input reached before
// joins the pool it mutates from. Without that instrumentation it mutates the seeds blindly,
// which is what the short regression runs of CTest do.
//
//   fuzz_NAME CORPUS_DIR [-n INPUTS] [-t SECONDS] [-s RANDOM_SEED] [-o NEW_CORPUS_DIR]
//
// A crash is the sanitizer's report; the input that caused it is written to "crash-<target>"
// in the working directory first. Exit status 0 when every input ran.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mxml.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

const size_t kMapSize = 1 << 16, kMaxInput = 16384, kMaxPool = 4096;

uint8_t g_map[kMapSize];
size_t g_covered;
// Only the thread that runs the target counts (a target's helper threads would add noise).
thread_local bool g_on;
thread_local uintptr_t g_prev;
const std::vector<uint8_t> *g_current;
const char *g_name = "target";

void saveCrash()
{
    if (!g_current)
        return;
    std::string path = std::string("crash-") + g_name;
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(g_current->data(), 1, g_current->size(), f);
        fclose(f);
        fprintf(stderr, "fuzz: the input is in %s\n", path.c_str());
    }
}

// Runs one input; true when it reached code no earlier input reached.
bool runOne(const std::vector<uint8_t> &in)
{
    const size_t before = g_covered;
    g_current = &in;
    g_prev = 0;
    g_on = true;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    g_on = false;
    g_current = nullptr;
    return g_covered > before;
}

std::vector<uint8_t> readFile(const std::string &path)
{
    std::vector<uint8_t> out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxInput)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    return out;
}

const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x1C, 0x7F, 0x80, 0xC0, 0xD0, 0xFF,
                                '<', '>', '"', '&', '/', '=', '-', '.', '0', '9', ';', '\n', ' '};

void mutate(std::vector<uint8_t> &d, const std::vector<std::vector<uint8_t>> &pool, std::mt19937 &rng)
{
    const int rounds = 1 + (int)(rng() % 4);
    for (int r = 0; r < rounds; r++) {
        const size_t n = d.size();
        switch (rng() % 9) {
        case 0:
            if (n) d[rng() % n] ^= (uint8_t)(1u << (rng() % 8));
            break;
        case 1:
            if (n) d[rng() % n] = (uint8_t)rng();
            break;
        case 2:
            if (n) d[rng() % n] = kInteresting[rng() % sizeof kInteresting];
            break;
        case 3:
            if (n < kMaxInput) d.insert(d.begin() + (n ? rng() % (n + 1) : 0), kInteresting[rng() % sizeof kInteresting]);
            break;
        case 4:
            if (n > 1) {
                size_t at = rng() % n, len = 1 + rng() % std::min<size_t>(n - at, 64);
                d.erase(d.begin() + at, d.begin() + at + len);
            }
            break;
        case 5:
            if (n && n < kMaxInput / 2) {
                size_t at = rng() % n, len = 1 + rng() % std::min<size_t>(n - at, 256);
                std::vector<uint8_t> piece(d.begin() + at, d.begin() + at + len);
                d.insert(d.begin() + rng() % (n + 1), piece.begin(), piece.end());
            }
            break;
        case 6: {
            const std::vector<uint8_t> &o = pool[rng() % pool.size()];
            if (!o.empty() && n) {
                size_t cut = rng() % n, from = rng() % o.size();
                d.resize(cut);
                d.insert(d.end(), o.begin() + from, o.end());
            }
            break;
        }
        case 7:
            if (n) {
                // a run of digits: sizes and lengths
                size_t at = rng() % n;
                int len = 1 + (int)(rng() % 12);
                for (int i = 0; i < len && at + i < d.size(); i++)
                    d[at + i] = (uint8_t)('0' + rng() % 10);
            }
            break;
        default:
            if (n) d.resize(rng() % n);
            break;
        }
        if (d.size() > kMaxInput)
            d.resize(kMaxInput);
    }
}

} // namespace

// Called by every instrumented basic block (-fsanitize-coverage=trace-pc); edges are hashed pairs
// of block addresses. Only the target's own run counts.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc()
{
    if (!g_on)
        return;
    const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    const size_t idx = (size_t)((pc ^ (g_prev >> 1)) * 0x9E3779B1u) & (kMapSize - 1);
    g_prev = pc;
    if (!g_map[idx]) {
        g_map[idx] = 1;
        g_covered++;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [-n INPUTS] [-t SECONDS] [-s SEED] [-o NEW_CORPUS_DIR]\n", argv[0]);
        return 2;
    }
    const char *slash = strrchr(argv[0], '/');
    g_name = slash ? slash + 1 : argv[0];
    long inputs = 1000, seconds = 0;
    unsigned seed = (unsigned)time(nullptr);
    const char *outDir = nullptr;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-n")) inputs = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "-t")) seconds = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "-s")) seed = (unsigned)strtoul(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "-o")) outDir = argv[i + 1];
    }
    if (seconds > 0)
        inputs = -1;
    mxmlSetErrorCallback([](const char *) {});   // malformed input is the point here
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(saveCrash);

    std::vector<std::vector<uint8_t>> pool;
    if (DIR *d = opendir(argv[1])) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names)
            pool.push_back(readFile(std::string(argv[1]) + "/" + n));
    }
    if (pool.empty())
        pool.push_back({});
    for (const std::vector<uint8_t> &s : pool)
        runOne(s);

    std::mt19937 rng(seed);
    const time_t end = time(nullptr) + seconds;
    long done = 0, added = 0;
    std::vector<uint8_t> in;
    while (inputs < 0 ? time(nullptr) < end : done < inputs) {
        in = pool[rng() % pool.size()];
        mutate(in, pool, rng);
        if (runOne(in) && pool.size() < kMaxPool) {
            pool.push_back(in);
            added++;
            if (outDir) {
                char path[4096];
                snprintf(path, sizeof path, "%s/new-%06ld", outDir, added);
                if (FILE *f = fopen(path, "wb")) {
                    fwrite(in.data(), 1, in.size(), f);
                    fclose(f);
                }
            }
        }
        done++;
    }
    printf("%s: %ld inputs (seed %u), %zu edges, pool %zu (+%ld)\n", g_name, done, seed, g_covered,
           pool.size(), added);
    return 0;
}

// Test data for the table benchmarks: record-like text lines in the shape of
// an 80-column table file.
//
//   make_lines MIB OUTFILE [SEED]
//
// Writes whole lines while they fit in MIB MiB. About 90% of the lines are
// exactly 79 characters plus '\n' (80 bytes); the others are cut to a random
// 20..78 characters. Each line is a fixed-width record (id, date, customer,
// city, amount, currency, status) drawn from small word lists, so the data
// compresses the way business tables do rather than like a run of one
// character. The same MIB and SEED always give the same file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kMaxMib = 65536;  // 64 GiB: far beyond any benchmark
constexpr std::size_t kFullLine = 79;     // characters before the '\n'
constexpr std::size_t kShortMin = 20;
constexpr std::size_t kShortMax = 78;
constexpr std::size_t kOutBuffer = std::size_t{4} << 20;

constexpr const char *kLastNames[] = {
    "Abernathy", "Baldwin", "Castellano", "Dvorak",    "Eriksen",  "Fairbanks", "Gallagher", "Hoffmann",
    "Ibarra",    "Jansen",  "Kowalski",   "Lindqvist", "Moreau",   "Nakamura",  "Okafor",    "Petrov",
    "Quinlan",   "Rossi",   "Schneider",  "Thornton",  "Urquhart", "Valdez",    "Whitaker",  "Yilmaz",
    "Zielinski", "Brandt",  "Costa",      "Novak",     "Sato",     "Weber",
};
constexpr const char *kFirstNames[] = {
    "Anna", "Ben",  "Clara", "David", "Eva",  "Felix", "Greta", "Hugo", "Ines",  "Jonas",
    "Karl", "Lena", "Marta", "Nils",  "Olga", "Paul",  "Rosa",  "Sven", "Tanja", "Uwe",
};
constexpr const char *kCities[] = {
    "Hamburg", "Lyon",   "Porto",   "Krakow", "Utrecht", "Bergen", "Bologna", "Graz",
    "Tampere", "Aarhus", "Sevilla", "Brno",   "Leipzig", "Malmo",  "Gent",    "Cork",
};
constexpr const char *kCurrencies[] = {"EUR", "EUR", "EUR", "USD", "GBP", "CHF"};
constexpr const char *kStatuses[] = {"OPEN", "PAID", "PAID", "PAID", "DUE", "HOLD", "VOID"};

template <std::size_t N>
const char *pick(std::mt19937_64 &rng, const char *const (&list)[N]) {
    return list[rng() % N];
}

// One 79-character record. The generator's raw output is reduced by hand
// (not through the standard distributions) so a seed gives the same file
// with every standard library.
std::string record(std::mt19937_64 &rng, std::uint64_t &id) {
    id += 1 + rng() % 7;
    const unsigned year = 2015 + static_cast<unsigned>(rng() % 11);
    const unsigned month = 1 + static_cast<unsigned>(rng() % 12);
    const unsigned day = 1 + static_cast<unsigned>(rng() % 28);
    std::string customer = std::string(pick(rng, kLastNames)) + ", " + pick(rng, kFirstNames);
    customer.resize(21, ' ');
    const std::uint64_t cents = rng() % 5 == 0 ? rng() % 100000000 : rng() % 2000000;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%010llu %04u-%02u-%02u %s %-13s %8llu.%02llu %s %5s",
                                static_cast<unsigned long long>(id), year, month, day, customer.c_str(),
                                pick(rng, kCities), static_cast<unsigned long long>(cents / 100),
                                static_cast<unsigned long long>(cents % 100), pick(rng, kCurrencies),
                                pick(rng, kStatuses));
    std::string s(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    s.resize(kFullLine, ' ');
    return s;
}

bool parse_unsigned(const char *text, unsigned long max, unsigned long &out) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = static_cast<unsigned long>(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long mib = 0, seed = 1;
    if (argc < 3 || argc > 4 || !parse_unsigned(argv[1], kMaxMib, mib) || mib == 0 ||
        (argc == 4 && !parse_unsigned(argv[3], 0xffffffffUL, seed))) {
        std::fprintf(stderr, "usage: make_lines MIB OUTFILE [SEED]   (MIB 1..%lu, SEED 0..4294967295)\n",
                     kMaxMib);
        return 2;
    }
    FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "make_lines: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::vector<char> buffer(kOutBuffer);
    std::size_t used = 0;
    std::mt19937_64 rng(seed);
    std::uint64_t id = 1000000;
    const std::uint64_t limit = static_cast<std::uint64_t>(mib) << 20;
    std::uint64_t written = 0, lines = 0;
    bool ok = true;
    for (;;) {
        std::string line = record(rng, id);
        if (rng() % 10 == 0) line.resize(kShortMin + rng() % (kShortMax - kShortMin + 1));
        line += '\n';
        if (written + line.size() > limit) break;
        if (used + line.size() > buffer.size()) {
            ok = std::fwrite(buffer.data(), 1, used, out) == used;
            used = 0;
            if (!ok) break;
        }
        std::memcpy(buffer.data() + used, line.data(), line.size());
        used += line.size();
        written += line.size();
        ++lines;
    }
    if (ok) ok = std::fwrite(buffer.data(), 1, used, out) == used;
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "make_lines: writing %s failed: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "make_lines: %llu lines, %llu bytes\n", static_cast<unsigned long long>(lines),
                 static_cast<unsigned long long>(written));
    return 0;
}

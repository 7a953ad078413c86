#include "linesort/names.h"

#include <cstring>

size_t folder_length(const char *name, const char *separators)
{
    size_t cut = strlen(name);
    while (cut > 0 && strchr(separators, name[cut - 1]) == nullptr)
        cut--;
    return cut;
}

bool folder_of(const char *name, const char *separators, char *folder, size_t size)
{
    size_t cut = folder_length(name, separators);
    if (cut >= size || size < 2)
        return false;
    memcpy(folder, cut > 0 ? name : ".", cut > 0 ? cut : 1);
    folder[cut > 0 ? cut : 1] = '\0';
    return true;
}

void temp_name(char *temp, uint64_t seed)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static const char prefix[] = ".linesort-";
    memcpy(temp, prefix, sizeof prefix - 1);
    char *p = temp + sizeof prefix - 1;
    for (int k = 0; k < 6; k++) {
        *p++ = letters[seed % (sizeof letters - 1)];
        seed /= sizeof letters - 1;
    }
    *p = '\0';
}

uint64_t temp_seed(uint64_t clock, uint64_t process)
{
    // 2^64 over the golden ratio, and a multiplier of splitmix64: odd
    // numbers that spread every bit of the product.
    static uint64_t drawn = 0;
    drawn++;
    return (clock ^ (process << 32)) * 0x9E3779B97F4A7C15ULL + drawn * 0xBF58476D1CE4E5B9ULL;
}

static bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

long utf16_to_utf8(const wchar_t *text, char *out, size_t size)
{
    size_t n = 0;
    for (const wchar_t *p = text; *p != 0; p++) {
        uint32_t c = static_cast<uint32_t>(*p) & 0xFFFF;
        if (is_high_surrogate(c) && is_low_surrogate(static_cast<uint32_t>(p[1]) & 0xFFFF)) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((static_cast<uint32_t>(p[1]) & 0xFFFF) - 0xDC00);
            p++;
        }
        int bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + bytes + 1 > size)
            return -1;
        static const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (int k = bytes - 1; k > 0; k--) {
            out[n + k] = static_cast<char>(0x80 | (c & 0x3F));
            c >>= 6;
        }
        out[n] = static_cast<char>(lead[bytes] | c);
        n += bytes;
    }
    out[n] = '\0';
    return static_cast<long>(n);
}

static bool continues(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point that starts at p, and its bytes; 0 bytes where p starts
// no character.  A surrogate half counts only where wtf8 is set.
static int decode(const unsigned char *p, bool wtf8, uint32_t *code)
{
    if (*p < 0x80) {
        *code = *p;
        return 1;
    }
    if (*p >= 0xC2 && *p <= 0xDF && continues(p[1])) {
        *code = (uint32_t{*p} & 0x1F) << 6 | (p[1] & 0x3F);
        return 2;
    }
    if (*p >= 0xE0 && *p <= 0xEF && continues(p[1]) && continues(p[2])) {
        *code = (uint32_t{*p} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
        bool surrogate = *code >= 0xD800 && *code <= 0xDFFF;
        return *code >= 0x800 && (!surrogate || wtf8) ? 3 : 0;
    }
    if (*p >= 0xF0 && *p <= 0xF4 && continues(p[1]) && continues(p[2]) && continues(p[3])) {
        *code = (uint32_t{*p} & 0x07) << 18 | (uint32_t{p[1]} & 0x3F) << 12 | (uint32_t{p[2]} & 0x3F) << 6 |
                (p[3] & 0x3F);
        return *code >= 0x10000 && *code <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

long utf8_to_utf16(const char *text, wchar_t *out, size_t size)
{
    size_t n = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        // Half a surrogate pair is taken too: a name from Windows can
        // hold one, and comes here as WTF-8.
        uint32_t c = 0;
        int taken = decode(p, true, &c);
        if (taken == 0)
            return -1;
        p += taken;
        size_t units = c >= 0x10000 ? 2 : 1;
        if (n + units + 1 > size)
            return -1;
        if (units == 2) {
            out[n++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<wchar_t>(c);
        }
    }
    out[n] = 0;
    return static_cast<long>(n);
}

// What the character that starts at p is shown as in a diagnostic:
// itself, or an escape that names it.  Whatever could end the line,
// move what follows it, or be taken for an escape is escaped: control
// characters, the controls of writing direction and the separators of
// lines and paragraphs, a backslash that is not a separator, and each
// byte that is not part of a character (of UTF-8, or of WTF-8 where
// names can hold half a surrogate pair).
struct shown {
    char text[8];
    size_t length;  // of text
    int taken;      // bytes of p
};

static bool is_format_control(uint32_t code)
{
    return (code >= 0x80 && code <= 0x9F) ||    // C1 controls
           code == 0x061C ||                    // Arabic letter mark
           code == 0x200E || code == 0x200F ||  // left-to-right and right-to-left marks
           (code >= 0x202A && code <= 0x202E) ||  // embeddings and overrides
           (code >= 0x2066 && code <= 0x2069) ||  // isolates
           code == 0x2028 || code == 0x2029 ||  // line and paragraph separators
           (code >= 0xD800 && code <= 0xDFFF);  // half a surrogate pair
}

static shown show(const unsigned char *p, const char *separators, bool wtf8)
{
    static const char hex[] = "0123456789abcdef";
    shown out = {};
    uint32_t code = 0;
    int bytes = decode(p, wtf8, &code);
    out.taken = bytes > 0 ? bytes : 1;
    if (bytes == 0 || (code < 0x20 && code != '\n' && code != '\t' && code != '\r') || code == 0x7F) {
        memcpy(out.text, "\\x", 2);
        out.text[2] = hex[*p >> 4];
        out.text[3] = hex[*p & 0xF];
        out.length = 4;
    } else if (code == '\n' || code == '\t' || code == '\r') {
        out.text[0] = '\\';
        out.text[1] = code == '\n' ? 'n' : code == '\t' ? 't' : 'r';
        out.length = 2;
    } else if (code == '\\' && strchr(separators, '\\') == nullptr) {
        memcpy(out.text, "\\\\", 2);
        out.length = 2;
    } else if (is_format_control(code)) {
        out.text[0] = '\\';
        out.text[1] = 'u';
        for (int k = 0; k < 4; k++)
            out.text[2 + k] = hex[(code >> (12 - 4 * k)) & 0xF];
        out.length = 6;
    } else {
        memcpy(out.text, p, static_cast<size_t>(bytes));
        out.length = static_cast<size_t>(bytes);
    }
    return out;
}

size_t escape_name(const char *name, const char *separators, bool wtf8, char *out, size_t size)
{
    static const char dots[] = "...";
    const auto *text = reinterpret_cast<const unsigned char *>(name);
    size_t needed = 0;
    for (const unsigned char *p = text; *p != 0;) {
        shown one = show(p, separators, wtf8);
        needed += one.length;
        p += one.taken;
    }
    // A name too long is cut between two characters, and ends in "...".
    size_t room = needed < size ? needed : size - sizeof dots;
    size_t n = 0;
    const unsigned char *p = text;
    while (*p != 0) {
        shown one = show(p, separators, wtf8);
        if (n + one.length > room)
            break;
        memcpy(out + n, one.text, one.length);
        n += one.length;
        p += one.taken;
    }
    if (*p != 0) {
        memcpy(out + n, dots, sizeof dots);
        return n + sizeof dots - 1;
    }
    out[n] = '\0';
    return n;
}

#include "linesort/names.h"

#include <cstring>

size_t folder_length(const char *name, const char *separators)
{
    size_t cut = strlen(name);
    while (cut > 0 && strchr(separators, name[cut - 1]) == nullptr)
        cut--;
    return cut;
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

long utf8_to_utf16(const char *text, wchar_t *out, size_t size)
{
    size_t n = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        uint32_t c = *p;
        int more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
        if (more < 0)
            return -1;
        c &= 0x7F >> more;
        for (int k = 1; k <= more; k++) {
            if ((p[k] & 0xC0) != 0x80)
                return -1;
            c = (c << 6) | (p[k] & 0x3F);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (c < least[more] || c > 0x10FFFF)
            return -1;  // an overlong form, or beyond Unicode
        p += more + 1;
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

// The escape of the character that starts at p (one byte, or two for a
// control character above 0x7f) into out; the bytes of p it takes.
static int escape_one(const unsigned char *p, char *out, size_t *length)
{
    static const char hex[] = "0123456789abcdef";
    if (*p == '\n' || *p == '\t' || *p == '\r') {
        out[0] = '\\';
        out[1] = *p == '\n' ? 'n' : *p == '\t' ? 't' : 'r';
        *length = 2;
        return 1;
    }
    if (*p < 0x20 || *p == 0x7F) {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = hex[*p >> 4];
        out[3] = hex[*p & 0xF];
        *length = 4;
        return 1;
    }
    if (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {  // U+0080 to U+009F
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = hex[p[1] >> 4];
        out[5] = hex[p[1] & 0xF];
        *length = 6;
        return 2;
    }
    out[0] = static_cast<char>(*p);
    *length = 1;
    return 1;
}

size_t escape_name(const char *name, char *out, size_t size)
{
    static const char dots[] = "...";
    const auto *text = reinterpret_cast<const unsigned char *>(name);
    char escaped[8];
    size_t length = 0;
    size_t needed = 0;
    for (const unsigned char *p = text; *p != 0; needed += length)
        p += escape_one(p, escaped, &length);
    size_t room = needed < size ? needed : size - sizeof dots;
    size_t n = 0;
    size_t character = 0;  // where the character being copied starts in out
    const unsigned char *p = text;
    while (*p != 0) {
        int taken = escape_one(p, escaped, &length);
        if (n + length > room)
            break;
        if ((*p & 0xC0) != 0x80)
            character = n;
        memcpy(out + n, escaped, length);
        n += length;
        p += taken;
    }
    if (*p != 0) {
        // Cut before the character that does not fit, never inside it.
        if ((*p & 0xC0) == 0x80)
            n = character;
        memcpy(out + n, dots, sizeof dots);
        return n + sizeof dots - 1;
    }
    out[n] = '\0';
    return n;
}

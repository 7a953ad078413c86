// File names as the tool handles them on every platform: UTF-8 bytes,
// split into a folder and a last part, turned into a temporary name
// beside them, converted to and from the UTF-16 of Windows, and shown
// in a diagnostic on one line.
#ifndef LINESORT_NAMES_H
#define LINESORT_NAMES_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

// The length of the folder part of name, up to and including the last
// of the separators that end a folder; 0 when name has none.
size_t folder_length(const char *name, const char *separators);

// Writes into folder, of size bytes, the folder that holds name: its
// part before the last part, or "." where it has none; false where that
// does not fit.
bool folder_of(const char *name, const char *separators, char *folder, size_t size);

// Writes into temp a name for a temporary file beside the output,
// ".linesort-" and six letters or digits drawn from seed; temp holds at
// least TEMP_NAME_SIZE bytes.
constexpr size_t TEMP_NAME_SIZE = 17;
void temp_name(char *temp, uint64_t seed);

// A seed for temp_name that differs from one call to the next and from
// one process to another: clock is the system's clock, in any unit, and
// process the process's number.
uint64_t temp_seed(uint64_t clock, uint64_t process);

// How many names are tried for a temporary before the run gives up.
constexpr int TEMP_NAME_TRIES = 100;

// Makes something under a temporary name: make(temp) is called with a
// fresh name in temp, drawn from seed(), until it returns 0 or fails
// with errno other than EEXIST, TEMP_NAME_TRIES times at most.  Returns
// what the last call returned, with errno as it left it.
template <typename Make>
int make_under_temp_name(char *temp, uint64_t (*seed)(), Make make)
{
    int made = -1;
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; attempt++) {
        temp_name(temp, seed());
        made = make(temp);
        if (made == 0 || errno != EEXIST)
            break;
    }
    return made;
}

// UTF-16 to UTF-8 and back.  A UTF-16 unit that is half of a surrogate
// pair without its other half becomes the three bytes UTF-8 would give
// its value (as WTF-8 does), so that every name Windows can hold comes
// back unchanged.  Both return the units written before the terminating
// 0, or -1 when the result does not fit in size units or the input is
// not such text.
long utf16_to_utf8(const wchar_t *text, char *out, size_t size);
long utf8_to_utf16(const char *text, wchar_t *out, size_t size);

// Copies name into out for a diagnostic, so that it stays one line and
// reads as what it is: a control character is written as an escape
// (\n, \t, \r, \xHH), as are the controls of writing direction and the
// separators of lines (\u202e, \u2028, \u0085), a backslash that is
// not one of separators (\\), and every byte that starts no character
// (\xHH).  Where wtf8 is set, a name may hold half a surrogate pair, as
// Windows names do, and it is shown as \ud800.  A name that does not
// fit is cut between two characters and ends in "...".  Returns the
// bytes written before the terminating 0.
size_t escape_name(const char *name, const char *separators, bool wtf8, char *out, size_t size);

#endif

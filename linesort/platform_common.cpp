// What the platform layer does alike on every platform, written once:
// the steps of platform.h that are the same rule whatever the system.
#include "linesort/platform.h"

#include <cerrno>
#include <cstring>

void platform_close(platform_handle file)
{
    if (file == NO_HANDLE)
        return;
    int error = errno;
    platform_close_checked(file);
    errno = error;
}

uint64_t platform_temp_seed()
{
    return temp_seed(platform_clock(), platform_process_id());
}

// What a listing has found of the name looked for.
struct listing_search {
    char *spelling;
    size_t size;
    int found;  // as platform_listed tells it
};

static bool take_entry(const char *entry, entry_match match, void *context)
{
    auto *search = static_cast<listing_search *>(context);
    if (match == ENTRY_AS_GIVEN) {
        search->found = 1;
        return true;
    }
    if (match == ENTRY_FOLDED && search->found == -1 && strlen(entry) < search->size) {
        strcpy(search->spelling, entry);
        search->found = 0;
    }
    return false;
}

// The entry of this very spelling, else the first of another.
int platform_listed(const char *name, char *spelling, size_t size)
{
    listing_search search = {spelling, size, -1};
    int listed = platform_list_folder(name, take_entry, &search);
    return listed != 0 ? listed : search.found;
}

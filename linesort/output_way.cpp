// The output rule as a table: the first fact that holds decides.
#include "linesort/output_way.h"

#include <cerrno>

way_decision output_way_for(const output_target *found, const file_facts *facts)
{
    struct rule {
        bool holds;
        way_decision decision;
    };
    // Where no rule holds, the file is replaced.
    const rule rules[] = {
        {facts->kind == KIND_DIRECTORY, {WAY_REFUSE, EISDIR}},                 // a folder
        {found->obstacle == OBSTACLE_WRITES_REFUSED, {WAY_REFUSE, EACCES}},    // read-only, whoever asks
        {facts->kind != KIND_FILE || facts->file_system == FS_SETTINGS,        // a device, a pipe,
         {WAY_STREAM, 0}},                                                     // a kernel setting
        {found->link || facts->links > 1, {WAY_IN_PLACE, 0}},                  // other names point at it
        {found->obstacle == OBSTACLE_IN_USE, {WAY_REFUSE, EBUSY}},             // another program holds it
        {found->obstacle == OBSTACLE_NAME_KEPT, {WAY_IN_PLACE, 0}},            // the folder keeps its name
        {found->obstacle == OBSTACLE_MOUNTED_OVER, {WAY_IN_PLACE, 0}},         // a mount stands on its name
    };
    for (const rule &r : rules) {
        if (r.holds)
            return r.decision;
    }
    return {WAY_REPLACE, 0};
}

output_way output_way_after(replacement_result made)
{
    switch (made) {
    case REPLACEMENT_MADE:
        return WAY_REPLACE;
    case REPLACEMENT_NOT_TAKEN:     // the folder takes no new file
    case REPLACEMENT_CANNOT_CARRY:  // it would not show as the old one
        return WAY_IN_PLACE;
    case REPLACEMENT_FAILED:
        break;
    }
    return WAY_REFUSE;
}

// What describes a file besides its bytes, carried over to its
// replacement: its owner, its ACL and its attributes; what a
// replacement would not keep (named streams, encryption, compression).
#include "linesort/windows/internal.h"

#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

// The owner, the ACL and whether the ACL takes what the folder passes
// on, as one file's security descriptor tells them.
struct security {
    PSID owner;
    PACL dacl;
    bool protected_dacl;
};

static bool read_security(PSECURITY_DESCRIPTOR description, security *out)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(description, &out->owner, &defaulted) ||
        !GetSecurityDescriptorDacl(description, &present, &out->dacl, &defaulted) ||
        !GetSecurityDescriptorControl(description, &control, &revision))
        return false;
    if (!present)
        out->dacl = nullptr;
    out->protected_dacl = (control & SE_DACL_PROTECTED) != 0;
    return true;
}

static bool same_security(const security &a, const security &b)
{
    bool same_owner = a.owner == nullptr || b.owner == nullptr || EqualSid(a.owner, b.owner);
    bool same_dacl = a.dacl == nullptr || b.dacl == nullptr
                         ? a.dacl == b.dacl
                         : a.dacl->AclSize == b.dacl->AclSize && memcmp(a.dacl, b.dacl, a.dacl->AclSize) == 0;
    return same_owner && same_dacl && a.protected_dacl == b.protected_dacl;
}

// Whether the open file's security is what was.
static int security_matches(HANDLE file, const security &was, bool *same)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR description = nullptr;
    DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &description);
    if (read != ERROR_SUCCESS) {
        set_errno_from(read);
        return -1;
    }
    security now = {};
    bool told = read_security(description, &now);
    *same = told && same_security(was, now);
    LocalFree(description);
    return told ? 0 : fail_with_last_error();
}

// Gives the replacement the output's owner and ACL, where it does not
// have them already (as a file in the same folder mostly does), and
// checks that it then has them: on a file system that keeps an ACL
// other than the one given (wine turns one into a mode), CANNOT_CARRY.
static int carry_security(const wchar_t *target_path, HANDLE to)
{
    static char description[64 * 1024];
    DWORD needed = 0;
    security was = {};
    if (!GetFileSecurityW(target_path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, description,
                          sizeof description, &needed) ||
        !read_security(description, &was))
        return fail_with_last_error();
    bool same = false;
    if (security_matches(to, was, &same) != 0)
        return -1;
    if (same)
        return 0;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                (was.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, what, was.owner, nullptr, was.dacl, nullptr);
    if (set != ERROR_SUCCESS) {
        set_errno_from(set);
        return -1;
    }
    if (security_matches(to, was, &same) != 0)
        return -1;
    return same ? 0 : CANNOT_CARRY;
}

// What describes the file beyond its bytes, taken over by the
// replacement: its owner, its ACL, its attributes.  A file with what a
// replacement would not keep (named streams, encryption, compression)
// is not replaced but written in place.
int carry_description(const wchar_t *target_path, HANDLE from, HANDLE to)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(from, &info))
        return fail_with_last_error();
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED)) != 0)
        return CANNOT_CARRY;
    WIN32_FIND_STREAM_DATA stream;
    HANDLE streams = FindFirstStreamW(target_path, FindStreamInfoStandard, &stream, 0);
    if (streams != INVALID_HANDLE_VALUE) {
        bool named = false;
        do
            named = named || wcscmp(stream.cStreamName, L"::$DATA") != 0;
        while (!named && FindNextStreamW(streams, &stream));
        FindClose(streams);
        if (named)
            return CANNOT_CARRY;
    }

    int carried = carry_security(target_path, to);
    if (carried != 0)
        return carried;
    // Attributes the replacement shows already are not set again: a file
    // system that keeps none (FAT through wine) may refuse to set any.
    // One that cannot take them gets the output written in place.
    const DWORD settable = kept | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
    BY_HANDLE_FILE_INFORMATION made;
    if (GetFileInformationByHandle(to, &made) && (made.dwFileAttributes & settable) == (info.dwFileAttributes & kept))
        return 0;
    FILE_BASIC_INFO basic;  // the times left as they are
    memset(&basic, 0, sizeof basic);
    basic.FileAttributes = (info.dwFileAttributes & kept) != 0 ? info.dwFileAttributes & kept : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) ? 0 : CANNOT_CARRY;
}

// The tool on what Windows has and POSIX does not: names that ignore
// case, the read-only attribute, files held open by other programs.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "linesort/run.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using support::read_file;
using support::write_bytes;

// A named pipe that serves bytes to the first program that opens it,
// then closes it, as a producer in a pipeline ends; a reader that stops
// early makes the rest fail to write.
struct pipe_server {
    std::wstring name;
    HANDLE pipe;
    bool created;
    std::thread serving;
    pipe_server(const std::wstring &pipe_name, std::string bytes)
        : name(L"\\\\.\\pipe\\" + pipe_name),
          pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                nullptr)),
          created(pipe != INVALID_HANDLE_VALUE)
    {
        serving = std::thread([this, bytes = std::move(bytes)] {
            if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
                CloseHandle(pipe);
                return;
            }
            for (size_t at = 0; at < bytes.size();) {
                DWORD wrote = 0;
                DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 65536));
                if (!WriteFile(pipe, bytes.data() + at, ask, &wrote, nullptr))
                    break;
                at += wrote;
            }
            CloseHandle(pipe);
        });
    }
    // A run that never opened the pipe would leave the server waiting:
    // it is opened here once, which ends the wait.
    ~pipe_server()
    {
        HANDLE client = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        serving.join();
    }
};

std::vector<e2e_case> refusals()
{
    return {
        row("the input under another case").args({"in.txt", "IN.TXT"}).input(fruit)
            .fails(NOT_OPENED, "linesort: IN.TXT: is the input file; give another output name"),
        row("a read-only output").input(fruit).existing("old\n")
            .setup([](const fs::path &dir) {
                fs::permissions(dir / "out.txt", fs::perms::owner_write, fs::perm_options::remove);
            })
            .fails(NOT_OPENED, "linesort: out.txt: Permission denied").output("old\n")
            .verify([](const fs::path &dir) {
                fs::permissions(dir / "out.txt", fs::perms::owner_write, fs::perm_options::add);
            }),
    };
}

struct Refusals : table {};
TEST_P(Refusals, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndWindows, Refusals, ::testing::ValuesIn(refusals()), row_name);

TEST(EndToEndWindows, FilesInUse)
{
    // Another program holds the output open: it cannot be replaced, and
    // is refused before anything is written.
    fs::path dir = support::scratch("held");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", "old\n");
    FILE *held = _wfopen((dir / "out.txt").wstring().c_str(), L"rb");
    ASSERT_NE(held, nullptr);
    outcome got = run(dir, {"in.txt", "out.txt"});
    fclose(held);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, text(NOT_OPENED));
    EXPECT_EQ(got.err, "linesort: out.txt: in use by another program\r\n");
    EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.txt", "out.txt"}));

    // Held with the right to read its attributes only, which bars no one
    // from opening it but stops a plain rename over it.  Where the
    // system renames in POSIX's way the old file goes from its name and
    // the holder keeps it; elsewhere (wine) the run fails, saying why.
    const std::string name = "ωμέγα.txt";
    write_bytes(dir / fs::u8path(name), "old\n");
    HANDLE attributes = CreateFileW((dir / fs::u8path(name)).wstring().c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    ASSERT_NE(attributes, INVALID_HANDLE_VALUE);
    got = run(dir, {"in.txt", quote(name)});
    CloseHandle(attributes);
    if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_file(dir / fs::u8path(name)), fruit_sorted);
    } else {
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "linesort: " + name + ": in use by another program\r\n");
        EXPECT_EQ(read_file(dir / fs::u8path(name)), "old\n");
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.txt", "out.txt", name}));
}

// A kill while the rename waits for a holder of the old output leaves
// nothing: the replacement waits marked for deletion.  The holder reads
// only the output's attributes, which stops a rename over it where the
// rename does not take POSIX's way (wine): the run writes its
// replacement, is refused the rename, and, having tried the
// replacement's folder with a rename of its own (another temporary
// name), waits.  That second name shows that it waits; on a busy
// machine the first may come and go unseen, and then the one name,
// written whole, shows the run at its rename or past it.
TEST(EndToEndWindows, AKillWhileTheRenameWaitsForAHolderLeavesNothing)
{
    fs::path dir = support::scratch("held-rename");
    const std::string in = u8"eingabe-\u00df.txt";
    const std::string out = u8"ausgabe-\u00df.txt";
    write_bytes(dir / fs::u8path(in), fruit);
    write_bytes(dir / fs::u8path(out), "old\n");
    HANDLE holder = CreateFileW((dir / fs::u8path(out)).wstring().c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::wstring command = L"\"" + tool().wstring() + L"\" " + fs::u8path(in).wstring() + L" " +
                           fs::u8path(out).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.wstring().c_str(),
                               &startup, &child));
    // The names that are neither the input nor the output, as they come
    // and go.
    auto others = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator entry(dir, error); !error && entry != fs::directory_iterator();
             entry.increment(error)) {
            std::string name = entry->path().filename().u8string();
            if (name != in && name != out)
                names.push_back(name);
        }
        return names;
    };
    auto written_whole = [&](const std::string &name) {
        std::error_code error;
        return fs::file_size(dir / fs::u8path(name), error) == fruit_sorted.size() && !error;
    };
    std::vector<std::string> seen;
    bool waiting = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!waiting && WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() < give_up) {
        std::vector<std::string> now = others();
        if (now.size() == 1 && (seen.empty() || seen.back() != now[0]))
            seen.push_back(now[0]);
        waiting = seen.size() >= 2 || (now.size() == 1 && written_whole(now[0]));
    }
    // Killed where it was seen waiting; a run that ended first (replaced
    // in POSIX's way, the holder keeping the old file, or given up on
    // the holder) ends with its output whole, old or new.
    if (waiting)
        TerminateProcess(child.hProcess, 9);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(holder);
    EXPECT_TRUE(waiting || status == 0) << "the run failed before it was seen waiting: " << status;
    EXPECT_EQ(read_file(dir / fs::u8path(out)), status == 0 ? fruit_sorted : "old\n");
    // What the folder holds once the killed run's handles are gone.
    give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!others().empty() && std::chrono::steady_clock::now() < give_up)
        Sleep(5);
    EXPECT_EQ(others(), std::vector<std::string>{}) << "a replacement was left behind";
}

// The small disk is one for the whole suite, whose tests run side by
// side: a row holds it while it writes there and looks at what it holds.
struct small_disk_turn {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"linesort-tests-small-disk");
    small_disk_turn()
    {
        if (mutex != nullptr)
            WaitForSingleObject(mutex, INFINITE);  // abandoned by a row that ended is had too
    }
    ~small_disk_turn()
    {
        if (mutex != nullptr) {
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        }
    }
    small_disk_turn(const small_disk_turn &) = delete;
    small_disk_turn &operator=(const small_disk_turn &) = delete;
};

// Folders that the suite's runner lays out where it can (a small disk, a
// folder of its own that takes no new file), named in the environment.
TEST(EndToEndWindows, FullDiskAndAFolderThatTakesNoNewFile)
{
    const char *small_disk = std::getenv("LINESORT_TEST_SMALL_DISK");
    const char *closed_folder = std::getenv("LINESORT_TEST_CLOSED_FOLDER");
    if (small_disk == nullptr && closed_folder == nullptr)
        GTEST_SKIP() << "no small disk or closed folder laid out (scripts/check windows does, as root)";
    if (small_disk != nullptr) {
        small_disk_turn turn;
        SCOPED_TRACE("a full disk");
        fs::path dir = support::scratch("full");
        write_bytes(dir / "in.txt", std::string(2 << 20, 'b') + "\n" + fruit);
        fs::path out = fs::u8path(small_disk) / "out.txt";
        write_bytes(out, std::string(8000, 'o'));
        outcome got = run(dir, {"in.txt", quote(support::utf8(out))});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "linesort: " + support::utf8(out) + ": No space left on device\r\n");
        EXPECT_EQ(read_file(out), std::string(8000, 'o'));
        EXPECT_EQ(names_in(fs::u8path(small_disk)), std::vector<std::string>{"out.txt"});
        fs::remove(out);

        // A pipe is copied to the temporary folder, here the small disk:
        // the copy fails, and the old output elsewhere stays.
        SCOPED_TRACE("a full temporary folder");
        write_bytes(dir / "out.txt", "old\n");
        std::wstring pipe_name = L"linesort-e2e-full-" + std::to_wstring(GetCurrentProcessId());
        pipe_server server(pipe_name, std::string(1 << 20, 'p') + "\n");
        ASSERT_TRUE(server.created);
        std::string by_name = "\\\\.\\pipe\\" + support::utf8(fs::path(pipe_name));
        got = run(dir, {quote(by_name), "out.txt"}, "set \"TMP=" + std::string(small_disk) + "\"&& ");
        EXPECT_EQ(got.status, 1);
        const std::string folder = support::utf8(fs::absolute(fs::u8path(small_disk)));  // as Windows gives it
        EXPECT_EQ(got.err, "linesort: " + by_name + ": copying to " + folder + ": No space left on device\r\n");
        EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
        EXPECT_EQ(names_in(fs::u8path(small_disk)), std::vector<std::string>{});
    }
    if (closed_folder != nullptr) {
        SCOPED_TRACE("a folder that takes no new file");
        fs::path dir = support::scratch("closed");
        write_bytes(dir / "in.txt", fruit);
        fs::path out = fs::u8path(closed_folder) / "out.txt";
        outcome got = run(dir, {"in.txt", quote(support::utf8(out))});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_file(out), fruit_sorted);
        EXPECT_EQ(names_in(fs::u8path(closed_folder)), std::vector<std::string>{"out.txt"});
        got = run(dir, {"in.txt", quote(support::utf8(fs::u8path(closed_folder) / "new.txt"))});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, text(NOT_OPENED));
        EXPECT_EQ(got.err, "linesort: " + support::utf8(fs::u8path(closed_folder) / "new.txt") + ": Permission denied\r\n");
    }
}

sort_run no_room_run;

// Where the system sets room aside for a file before it is written, a
// replacement that the small disk has no room for is refused at the
// step that makes its room, before its first byte: the old output stays
// as it was, and nothing is left beside it.  (Refused only by its
// writes, the run would end alike on NTFS, which fails a write it
// cannot store; the step tells the two apart.)
TEST(EndToEndWindows, AReplacementTheDiskHasNoRoomForIsRefusedBeforeItsFirstByte)
{
    const char *small_disk = std::getenv("LINESORT_TEST_SMALL_DISK");
    if (small_disk == nullptr)
        GTEST_SKIP() << "no small disk laid out (scripts/check windows does, as root)";
    fs::path dir = support::scratch("no-room");
    {
        // Asked of the system itself, on a file of the test's own.
        HANDLE probe = CreateFileW((dir / "probe").wstring().c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                   FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(probe, INVALID_HANDLE_VALUE);
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize.QuadPart = 4096;
        BOOL set = SetFileInformationByHandle(probe, FileAllocationInfo, &room, sizeof room);
        DWORD error = GetLastError();
        CloseHandle(probe);
        if (!set && error == ERROR_CALL_NOT_IMPLEMENTED)
            GTEST_SKIP() << "the system sets no room aside for a file here (wine 8.0 does not implement "
                            "FileAllocationInfo)";
        ASSERT_TRUE(set) << "FileAllocationInfo refused: error " << error;
    }
    small_disk_turn turn;
    std::string lines;  // 100 KB, more than the disk holds, in lines that keep their order
    for (int k = 0; k < 100; k++)
        lines += std::string(999, 'l') + "\n";
    write_bytes(dir / "in.txt", lines);
    const fs::path out = fs::u8path(small_disk) / fs::u8path("ältere.txt");
    const std::string old_text(8000, 'o');
    write_bytes(out, old_text);
    const std::string in_name = support::utf8(dir / "in.txt");
    const std::string out_name = support::utf8(out);
    start_run(&no_room_run, in_name.c_str(), out_name.c_str(), &PASS_DEFAULTS, "\r\n");
    run_result prepared = take_steps(&no_room_run, STEP_PREPARE);
    EXPECT_EQ(prepared.outcome, RUN_OUTPUT_FAILED);
    EXPECT_EQ(prepared.error, ENOSPC);
    EXPECT_EQ(no_room_run.stopped, STEP_PREPARE) << "the replacement was not refused before its first byte";
    finish_run(&no_room_run);
    EXPECT_EQ(read_file(out), old_text);
    EXPECT_EQ(names_in(fs::u8path(small_disk)), std::vector<std::string>{"ältere.txt"});
    fs::remove(out);
}

// The number that tells a file from the others on its volume; 0 where
// it cannot be read.
uint64_t file_number(const fs::path &path)
{
    HANDLE file = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    bool told = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return told ? (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

// Links that wine shows Windows programs as the files they lead to, or
// not at all: one is written through, in place, as on POSIX; a link to
// nothing is not written through.
TEST(EndToEndWindows, LinksThatWineDoesNotShow)
{
    const char *links = std::getenv("LINESORT_TEST_LINKS");
    if (links == nullptr)
        GTEST_SKIP() << "no links laid out (scripts/check windows does)";
    fs::path dir = support::scratch("links");
    write_bytes(dir / "in.txt", fruit);
    outcome got = run(dir, {"in.txt", quote(support::utf8(fs::u8path(links) / "link.txt"))});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(fs::u8path(links) / "target.txt"), fruit_sorted);
    EXPECT_EQ(read_file(fs::u8path(links) / "link.txt"), fruit_sorted);

    const std::string dangling = support::utf8(fs::u8path(links) / "dangling.txt");
    got = run(dir, {"in.txt", quote(dangling)});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "linesort: " + dangling + ": is a symbolic link to nothing; not written through\r\n");
    EXPECT_FALSE(fs::exists(fs::u8path(links) / "nowhere.txt"));
    EXPECT_EQ(names_in(fs::u8path(links)), (std::vector<std::string>{"link.txt", "target.txt"}));

    // A plain file in a folder reached through a link is replaced, as a
    // plain file is: only a name that is itself a link is written in place.
    const char *via = std::getenv("LINESORT_TEST_LINKED_FOLDER");
    ASSERT_NE(via, nullptr) << "scripts/check lays out a linked folder with the links";
    const fs::path out = fs::u8path(via) / "out.txt";
    const uint64_t before = file_number(out);
    got = run(dir, {"in.txt", quote(support::utf8(out))});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(out), fruit_sorted);
    EXPECT_NE(file_number(out), before) << "written in place, not replaced";
    EXPECT_EQ(names_in(fs::u8path(via)), std::vector<std::string>{"out.txt"});
}

// A pipe given by name is copied to the temporary folder (TMP here, one
// of the row's own) and sorted as the same bytes in a file would be.
// The pipe, named by the row's number, serves input to the run.
row pipe_row(int number, const char *name, const std::string &input)
{
    const std::wstring pipe_name =
        L"linesort-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(number);
    return row(name).args({quote("\\\\.\\pipe\\" + support::utf8(fs::path(pipe_name))), "out.txt"})
        .temporary_folder().existing("old\n")
        .holding([=](const fs::path &) -> std::shared_ptr<void> {
            auto server = std::make_shared<pipe_server>(pipe_name, input);
            if (!server->created)
                return nullptr;
            return server;
        })
        .output(support::sorted_model(input));
}

std::vector<e2e_case> pipes_by_name()
{
    std::string over_limit;
    for (int k = 0; k < 1001; k++)
        over_limit += "a line\n";
    const std::string pipe = "\\\\.\\pipe\\linesort-e2e-" + std::to_string(GetCurrentProcessId()) + "-";
    return {
        pipe_row(0, "fruit", fruit),
        pipe_row(1, "a long line", std::string(3 << 20, 'w') + "\nz\n"),
        pipe_row(2, "an empty pipe", ""),
        pipe_row(3, "more than 1000 lines", over_limit)
            .fails("linesort: " + pipe + "3: more than 1000 lines; only the first 1000 were sorted and written")
            .output(over_limit.substr(0, 7000)),
    };
}

struct APipeByNameIsCopiedOnce : table {};
TEST_P(APipeByNameIsCopiedOnce, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndWindows, APipeByNameIsCopiedOnce, ::testing::ValuesIn(pipes_by_name()), row_name);

// A temporary folder whose name is past MAX_PATH: the copy of a pipe
// is made there where the system lets it be, and where it does not
// (GetTempPathW refuses such a TMP) the diagnostic names the folder.
TEST(EndToEndWindows, ATemporaryFolderPastMaxPath)
{
    fs::path dir = support::scratch("long-tmp");
    write_bytes(dir / "out.txt", "old\n");
    const fs::path tmp = support::scratch("tmp-long") / std::string(120, 'd') / std::string(120, 'e') /
                         fs::u8path("ωμέγα");
    std::error_code made;
    fs::create_directories(tmp, made);
    const std::string folder = support::utf8(tmp);
    ASSERT_GT(folder.size(), size_t{MAX_PATH});
    std::wstring pipe_name = L"linesort-e2e-long-tmp-" + std::to_wstring(GetCurrentProcessId());
    pipe_server server(pipe_name, fruit);
    ASSERT_TRUE(server.created);
    std::string by_name = "\\\\.\\pipe\\" + support::utf8(fs::path(pipe_name));
    outcome got = run(dir, {quote(by_name), "out.txt"}, "set \"TMP=" + folder + "\"&& ");
    if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_file(dir / "out.txt"), fruit_sorted);
    } else {
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err.rfind("linesort: " + by_name + ": copying to " + folder + ": ", 0), 0U) << got.err;
        EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.txt"});
    if (!made) {
        EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a copy was left behind";
    }
}

// A named pipe of one instance, the usual kind, as the output: the tool
// opens it once and writes the sorted lines into it.
TEST(EndToEndWindows, APipeByNameTakesTheOutput)
{
    fs::path dir = support::scratch("pipe-out");
    write_bytes(dir / "in.txt", fruit);
    std::wstring name = L"\\\\.\\pipe\\linesort-e2e-out-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                   nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string received;
    std::thread reader([pipe, &received] {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
                received.append(buffer, got);
        }
        CloseHandle(pipe);
    });
    std::string by_name = support::utf8(fs::path(name));
    outcome got = run(dir, {"in.txt", quote(by_name)});
    // A run that never opened the pipe leaves the reader waiting.
    HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
    reader.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(received, fruit_sorted);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"in.txt"});
}

// A line without a newline, not last in the output, gets CR LF; where
// the output is written on two threads (8 MiB or more), each writes the
// bytes below or above a cut at the 4096-byte bound below the output's
// half.  Here the cut falls between the CR and the LF: each thread
// writes its own byte of the line end.
TEST(EndToEndWindows, ALineEndAddedWhereTheWritersCutFalls)
{
    const int64_t cut = int64_t{4} << 20;
    const std::string a(2097000, 'a');                                  // first
    const std::string x(static_cast<size_t>(cut) - a.size() - 2, 'x');  // then, its CR at cut - 1
    const std::string c(static_cast<size_t>(cut) + 98, 'c');            // last, the cut at the bound
    fs::path dir = support::scratch("cut-crlf");
    const std::string in = u8"zeilen-\u00e9.txt";
    const std::string out = u8"sortiert-\u00e9.txt";
    write_bytes(dir / fs::u8path(in), a + "\n" + c + "\n" + x);
    outcome got = run(dir, {quote(in), quote(out)});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    const std::string expected = a + "\n" + x + "\r\n" + c + "\n";
    ASSERT_EQ(static_cast<int64_t>(expected.size()) / 2 / 4096 * 4096, cut);
    std::optional<std::string> written = read_file(dir / fs::u8path(out));
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), expected.size());
    EXPECT_EQ(written->substr(static_cast<size_t>(cut) - 4, 8), expected.substr(static_cast<size_t>(cut) - 4, 8))
        << "the bytes around the cut";
    EXPECT_TRUE(*written == expected) << "the output differs from the input's lines shortest first";
}

// An input edited while its lines are written, keeping its size, in a
// line already written: only the look at the input once all is written
// sees it.  The output, a pipe whose buffer holds 4 KiB, takes the
// lines (about 1.4 MB) only as fast as this test reads them: the edit
// comes once the first bytes have arrived, and the run cannot have
// written all before it.
TEST(EndToEndWindows, AnInputEditedWhileItsLinesAreWritten)
{
    fs::path dir = support::scratch("edited-mid-write");
    const std::string in = u8"eingabe-\u00fc.txt";
    std::string text;
    int64_t shortest_at = 0;
    for (int k = 0; k < 900; k++) {
        if (k == 450) {
            shortest_at = static_cast<int64_t>(text.size());
            text += "shortest\n";
        }
        text += std::string(1000 + static_cast<size_t>(k * 37 % 1000), static_cast<char>('a' + k % 26)) + "\n";
    }
    write_bytes(dir / fs::u8path(in), text);
    // An hour old: the edit cannot share its stamp.
    fs::last_write_time(dir / fs::u8path(in), fs::last_write_time(dir / fs::u8path(in)) - std::chrono::hours(1));
    const std::wstring name = L"\\\\.\\pipe\\linesort-e2e-edited-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string received;
    bool edited = false;
    std::thread reader([&] {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                received.append(buffer, got);
                if (!edited) {
                    // The line's first byte, as long as it was.
                    HANDLE file = CreateFileW((dir / fs::u8path(in)).wstring().c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr);
                    OVERLAPPED at{};
                    at.Offset = static_cast<DWORD>(shortest_at);
                    DWORD wrote = 0;
                    edited = file != INVALID_HANDLE_VALUE && WriteFile(file, "S", 1, &wrote, &at) && wrote == 1;
                    CloseHandle(file);
                }
            }
        }
        CloseHandle(pipe);
    });
    outcome got = run(dir, {quote(in), quote(support::utf8(fs::path(name)))});
    // A run that never opened the pipe leaves the reader waiting.
    HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
    reader.join();
    ASSERT_TRUE(edited) << "the input could not be edited";
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "linesort: " + in + ": changed while it was being sorted\r\n");
    // What arrived is the lines as they were read, up to where the run
    // gave up.
    const std::string sorted = support::sorted_model(text);
    EXPECT_GT(received.size(), size_t{0});
    EXPECT_TRUE(sorted.compare(0, received.size(), received) == 0) << "not the input's lines shortest first";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{in});
}

// The console's names where the tool has no console, as /dev/tty is
// refused without a terminal.
row console_row(const char *name, const std::string &input, const std::string &output)
{
    const std::string &refused = input == "in.txt" ? output : input;
    return row(name).args({input, output}).input(fruit)
        .fails(NOT_OPENED, text("linesort: " + refused + ": No such device or address\n"));
}

std::vector<e2e_case> consoles()
{
    return {
        console_row("output CON", "in.txt", "CON"),
        console_row("output CONIN$", "in.txt", "CONIN$"),
        console_row("output CONOUT$", "in.txt", "CONOUT$"),
        console_row("input CONIN$", "CONIN$", "out.txt"),
    };
}

struct TheConsoleWhereThereIsNone : table {};
TEST_P(TheConsoleWhereThereIsNone, Row)
{
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
        CloseHandle(console);
        GTEST_SKIP() << "the tests run with a console";
    }
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndWindows, TheConsoleWhereThereIsNone, ::testing::ValuesIn(consoles()), row_name);

// An output written in place (it has a second name) that another program
// maps or locks.  Mapped, it cannot be cut to a shorter size: that is
// found before its first byte changes.  Locked, the run waits for the
// lock, as runs into one file wait for each other.
TEST(EndToEndWindows, AnOutputMappedOrLockedByAnotherProgram)
{
    const std::string old_text = "an old line that is longer than the new text\n";
    fs::path dir = support::scratch("mapped");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", old_text);
    ASSERT_TRUE(CreateHardLinkW((dir / "other.txt").wstring().c_str(), (dir / "out.txt").wstring().c_str(), nullptr));
    HANDLE file = CreateFileW((dir / "out.txt").wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    outcome got = run(dir, {"in.txt", "out.txt"});
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "linesort: out.txt: in use by another program\r\n");
    EXPECT_EQ(read_file(dir / "out.txt"), old_text);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.txt", "other.txt", "out.txt"}));

    // A lock on its first bytes: the run says that it waits, waits until
    // the lock goes, then writes.  An input edited meanwhile is seen once
    // the lock is had, before the old output changes.  The input's name is
    // outside ASCII, as the diagnostic shows it.
    const std::string input_name = u8"in-\u00fc.txt";
    const std::string waiting = "linesort: out.txt: waiting for another program's lock\r\n";
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "the input edited during the wait" : "the input left as it was");
        write_bytes(dir / fs::u8path(input_name), fruit);
        write_bytes(dir / "out.txt", old_text);
        // An hour old: an edit cannot share its stamp.
        fs::last_write_time(dir / fs::u8path(input_name),
                            fs::last_write_time(dir / fs::u8path(input_name)) - std::chrono::hours(1));
        file = CreateFileW((dir / "out.txt").wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        OVERLAPPED from_start{};
        ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &from_start));
        const fs::path err = dir.parent_path() / "locked-stderr.txt";
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE err_file = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherited, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(err_file, INVALID_HANDLE_VALUE);
        std::wstring command = L"\"" + tool().wstring() + L"\" " + fs::u8path(input_name).wstring() + L" out.txt";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = err_file;
        startup.hStdError = err_file;
        PROCESS_INFORMATION child{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   dir.wstring().c_str(), &startup, &child));
        CloseHandle(err_file);
        // Until the run says that it waits, or ends.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read_file(err).value_or("") != waiting && std::chrono::steady_clock::now() < give_up &&
               WaitForSingleObject(child.hProcess, 10) == WAIT_TIMEOUT) {
        }
        EXPECT_EQ(read_file(err), waiting) << "the wait was not said";
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the run did not wait";
        EXPECT_EQ(read_file(dir / "out.txt"), old_text);
        if (edited)
            write_bytes(dir / fs::u8path(input_name), fruit + "edit\n");
        UnlockFileEx(file, 0, 8, 0, &from_start);
        CloseHandle(file);
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD status = 1;
        GetExitCodeProcess(child.hProcess, &status);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
        if (edited) {
            EXPECT_EQ(status, 1U);
            EXPECT_EQ(read_file(err), waiting + "linesort: " + input_name + ": changed while it was being sorted\r\n");
            EXPECT_EQ(read_file(dir / "out.txt"), old_text);
            EXPECT_EQ(read_file(dir / "other.txt"), old_text);
        } else {
            EXPECT_EQ(status, 0U);
            EXPECT_EQ(read_file(err), waiting);
            EXPECT_EQ(read_file(dir / "out.txt"), fruit_sorted);
            EXPECT_EQ(read_file(dir / "other.txt"), fruit_sorted);
        }
        fs::remove(err);
    }
}

// Runs the tool on a pipe whose producer gives a line and then nothing,
// and, once the tool waits for more, ends it: by Ctrl-C to the console
// it shares with this test, or by a kill.  The old output stays as it
// was and the copy goes with the process.  Returns false, having killed
// the tool, where the interrupt could not be sent.
bool end_while_waiting(bool interrupt, DWORD *status)
{
    fs::path dir = support::scratch(interrupt ? "interrupted" : "killed");
    fs::path tmp = support::scratch(interrupt ? "tmp-interrupted" : "tmp-killed");
    write_bytes(dir / "out.txt", "old\n");
    std::wstring name = L"\\\\.\\pipe\\linesort-e2e-awaited-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                   nullptr);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread producer([pipe, done] {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            DWORD wrote = 0;
            WriteFile(pipe, "pear\n", 5, &wrote, nullptr);
            WaitForSingleObject(done, INFINITE);
        }
        CloseHandle(pipe);
    });
    // Ctrl-C reaches every program of a console: the tool gets a console
    // of this test's own (the standard handles stay where they go), and
    // the test lets the interrupt pass.
    bool console = false;
    if (interrupt) {
        HANDLE std_handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                GetStdHandle(STD_ERROR_HANDLE)};
        FreeConsole();
        console = AllocConsole() != 0;
        SetStdHandle(STD_INPUT_HANDLE, std_handles[0]);
        SetStdHandle(STD_OUTPUT_HANDLE, std_handles[1]);
        SetStdHandle(STD_ERROR_HANDLE, std_handles[2]);
        SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    }
    std::wstring command = L"\"" + tool().wstring() + L"\" \"" + name + L"\" out.txt";
    SetEnvironmentVariableW(L"TMP", tmp.wstring().c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  dir.wstring().c_str(), &startup, &child);
    SetEnvironmentVariableW(L"TMP", nullptr);
    bool sent = false;
    if (started) {
        // The copy in the temporary folder shows that the tool has come
        // to reading the pipe.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (names_in(tmp).empty() && WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
               std::chrono::steady_clock::now() < give_up)
            Sleep(5);
        EXPECT_EQ(names_in(tmp).size(), 1U) << "the tool was not seen waiting with its copy within 60 s";
        sent = interrupt ? console && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) : TerminateProcess(child.hProcess, 9);
        if (!sent || WaitForSingleObject(child.hProcess, 20000) != WAIT_OBJECT_0) {
            TerminateProcess(child.hProcess, 9);
            WaitForSingleObject(child.hProcess, INFINITE);
            EXPECT_FALSE(sent) << "the tool went on after it was ended";
        }
        GetExitCodeProcess(child.hProcess, status);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
    }
    SetEvent(done);
    producer.join();
    CloseHandle(done);
    EXPECT_TRUE(started) << "the tool did not start: " << GetLastError();
    EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.txt"});
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!names_in(tmp).empty() && std::chrono::steady_clock::now() < give_up)
        Sleep(5);
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a copy was left behind, 60 s after the run";
    return sent;
}

TEST(EndToEndWindows, AKillWhileAPipeIsAwaitedLeavesNothing)
{
    DWORD status = 0;
    EXPECT_TRUE(end_while_waiting(false, &status));
    EXPECT_EQ(status, 9U);
}

TEST(EndToEndWindows, AnInterruptWhileAPipeIsAwaitedLeavesNothing)
{
    DWORD status = 0;
    if (!end_while_waiting(true, &status))
        GTEST_SKIP() << "no console to send Ctrl-C through";
    EXPECT_EQ(status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

// libFuzzer target: any bytes as an input file, sorted by the index and
// the writer into a new file, compared with a plain model of what the
// output must be.
// The first byte picks how the passes read and copy, so that block edges
// fall everywhere and records go through every way of being copied, and
// whether the bytes come as a file or through a pipe, copied first.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "linesort/run.h"
#include "linesort/shortest_first.h"
#include "tests/sort_model.h"

namespace {

// The bytes waiting in a pipe whose writer has gone: a stream.
int pipe_of(const std::string &bytes)
{
    int ends[2];
    if (pipe(ends) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) < 0 ||
        write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(ends[1]);
    return ends[0];
}

int memory_file(const std::string &bytes)
{
    int fd = memfd_create("linesort-fuzz", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    return fd;
}

sort_run the_run;

// Where the output is written: a folder of the fuzzer's own, made once,
// in memory (/dev/shm) where the system has that, else in the temporary
// folder.
std::string output_name()
{
    static std::string dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        dir = parent + "/linesort-fuzz.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr)
            abort();
        atexit([] { rmdir(dir.c_str()); });  // the output is removed after each input
    }
    return dir + "/out";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned how = data[0];
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    bool truncated = false;
    const std::string expected = support::sorted_model(input, ";", &truncated);

    static const size_t capacities[] = {1, 2, 3, 7, 97, INPUT_BLOCK_SIZE};
    static const int64_t copies_from[] = {2, 5, 64, KERNEL_COPY_FROM};
    const bool through_pipe = (how / 48) % 2 == 1 && input.size() <= (1 << 20);
    const bool kernel_copy = (how / 6) % 2 == 0;
    static const int threads[] = {1, 2, 8};
    pass_settings settings = PASS_DEFAULTS;
    settings.block_capacity = capacities[how % 6];
    settings.kernel_copy_from = kernel_copy ? copies_from[(how / 12) % 4] : INT64_MAX;
    settings.scan_threads = threads[(how / 96) % 3];
    settings.scan_threads_from = 0;
    settings.write_threads = threads[(how / 96) % 3];
    settings.write_threads_from = 0;

    // Opened by name, as the tool opens its input: a file in memory, or
    // a pipe, which is copied first; then the tool's steps, with the
    // passes as picked, not as fitted to the files.
    int fd = through_pipe ? pipe_of(input) : memory_file(input);
    const std::string in_name = "/dev/fd/" + std::to_string(fd);
    const std::string out_name = output_name();
    start_run(&the_run, in_name.c_str(), out_name.c_str(), &settings, ";");
    if (take_steps(&the_run, STEP_OPEN_INPUT).outcome != RUN_GOES_ON || the_run.input.stream != through_pipe)
        abort();
    close(fd);
    if (take_steps(&the_run, STEP_OPEN_OUTPUT).outcome != RUN_GOES_ON)
        abort();
    the_run.passes = settings;
    int64_t promised = output_size(&the_run.index, &the_run.order, 1);
    if (finish_run(&the_run).outcome != (truncated ? RUN_TRUNCATED : RUN_DONE))
        abort();

    int kept = open(out_name.c_str(), O_RDONLY);
    if (kept < 0)
        abort();
    std::string got(static_cast<size_t>(lseek(kept, 0, SEEK_END)), '\0');
    if (pread(kept, got.data(), got.size(), 0) != static_cast<ssize_t>(got.size()))
        abort();
    close(kept);
    unlink(out_name.c_str());
    if (got != expected || promised != static_cast<int64_t>(got.size()))
        abort();
    return 0;
}

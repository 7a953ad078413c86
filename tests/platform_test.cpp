#include "platform.h"

#include <gtest/gtest.h>

#include "shortest_first.h"
#include "support.h"

namespace {

// Past 4 GiB, where a 32-bit offset would wrap.
constexpr int64_t FAR = (int64_t{5} << 30) + 17;

TEST(Platform, OffsetsPastFourGibAreTakenAndRestoredExactly)
{
    auto dir = support::scratch("far");
    const std::string path = (dir / "sparse").string();
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("near\n", f);
    ASSERT_EQ(platform_seek(f, FAR), 0);
    fputs("far away\n", f);
    ASSERT_EQ(fclose(f), 0);

    FILE *input = nullptr;
    ASSERT_EQ(platform_open_input(path.c_str(), &input), OPEN_OK);
    ASSERT_EQ(platform_seek(input, FAR), 0);
    EXPECT_EQ(platform_tell(input), FAR);
    char got[16] = {};
    ASSERT_EQ(fread(got, 1, 9, input), 9U);
    EXPECT_STREQ(got, "far away\n");
    EXPECT_EQ(platform_tell(input), FAR + 9);

    // The writer goes back and forth between records on either side.
    static line_index index;
    index = line_index{};
    index.count = 2;
    index.start[0] = FAR;
    index.length[0] = 9;
    index.start[1] = 0;
    index.length[1] = 5;
    char buffer[LINE_BUFFER_SIZE];
    FILE *output = fopen((dir / "out").string().c_str(), "wb");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(write_shortest_first(input, output, &index, buffer, "\n"), WRITE_OK);
    fclose(output);
    fclose(input);
    EXPECT_EQ(support::read_bytes(dir / "out"), "near\nfar away\n");
    support::fs::remove(path);
}

}  // namespace

// The socket data queue: appends, blocks and lines across buffer boundaries,
// the buffer limit, the pool's recycling (also from two threads at once), the
// reports of broken lists, and a long random run against a plain deque.
#include "common/log_capture.h"

#include "support/net/socket_data_queue.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Every nothrow allocation of this program comes here, so that the tests can
// count the queue's buffer allocations and make them fail on purpose.
namespace {
// Counts nothrow allocations of exactly one queue buffer's size. Tests read it before and after an
// operation to prove the pool supplied every buffer without new memory.
std::atomic<int> buffer_allocations{0};
// While true, every buffer-sized nothrow allocation returns nullptr, so the queue and pool see an
// out-of-memory condition. Allocations of other sizes go through unchanged.
std::atomic<bool> refuse_buffer_allocations{false};
} // namespace

// Replaces the global nothrow operator new for the whole test program. Only the size is checked,
// so any other nothrow allocation of the same size is counted or refused as well.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (size == sizeof(private_socket_queue_buffer)) {
        if (refuse_buffer_allocations)
            return nullptr;
        ++buffer_allocations;
    }
    // Both counted and uncounted requests end in the ordinary global operator new.
    return ::operator new(size);
}

namespace {

// The bytes one buffer holds. The literal boundaries in the cases below, such as 4071, 4072, 4073
// and 8144, assume this is 4072.
constexpr int buffer_size = private_socket_queue_buffer::data_size;
// The longest line or copy a text_buffer takes, one below its capacity. The cases below assume
// 5999: 7000 bytes come out as 5999 and then 1001.
constexpr int most_line_characters = text_buffer::capacity - 1;

// The exact warnings the queue logs. Tests compare the captured log with them character for
// character, so a reworded message in the queue must be copied here too.
const char top_empty_read_block[] =
    "Warning in vesk_socket_data_queue::read_block(), top buffer empty in list of other buffers.\n";
const char top_empty_get_line[] =
    "Warning in vesk_socket_data_queue::get_line(), top buffer empty in list of other buffers.\n";
const char top_empty_copy[] = "Warning in vesk_socket_data_queue::copy_text_without_remove(), top "
                              "buffer empty in list of other buffers.\n";
const char more_buffers_read_block[] =
    "Warning in vesk_socket_data_queue::read_block(), more buffers in list than expected.\n";
const char more_buffers_get_line[] =
    "Warning in vesk_socket_data_queue::get_line(), more buffers in list than expected.\n";
const char line_full[] = "Warning in vesk_socket_data_queue::get_line(), dest buffer full.\n";
const char copy_zero[] =
    "Warning in vesk_socket_data_queue::copy_text_without_remove(), bailing on data zero.\n";
const char copy_full[] =
    "Warning in vesk_socket_data_queue::copy_text_without_remove(), dest buffer full.\n";
const char negative_space[] =
    "Warning in vesk_socket_data_queue::get_remaining_space(), negative available space?\n";
const char allocation_failed[] =
    "Error in vesk_socket_data_queue::try_create_new_buffer(), memory allocation fail in "
    "private_socket_queue_buffer::get_buffer().\n";

// A repeatable byte pattern without line feeds or zeros.
std::string pattern_bytes(int count, int seed = 0)
{
    std::string bytes(count, 'x');
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return bytes;
}

int put(vesk_socket_data_queue &queue, const std::string &bytes)
{
    // Returns the count the queue actually stored. It can fall short of the size when the buffer
    // limit or a failed allocation stops the append.
    return queue.put_bytes(bytes.data(), static_cast<int>(bytes.size()));
}

std::string take_all(vesk_socket_data_queue &queue, int block_size)
{
    std::string taken;
    std::vector<char> block(block_size);
    int moved;
    // Drains the queue in block_size chunks until read_block returns 0 or less. The result keeps
    // the order of bytes across buffer boundaries.
    while ((moved = queue.read_block(block.data(), block_size)) > 0)
        taken.append(block.data(), moved);
    return taken;
}

std::string text_of(const text_buffer &text)
{
    // Built from length rather than a terminator, so zero bytes inside the text survive the
    // comparison.
    return std::string(text.text, text.length);
}

// Buffers the queue must hold after `written` bytes were appended and
// `consumed` taken: full buffers go as soon as they are read out.
int expected_buffers(long written, long consumed)
{
    // The first term is the buffers ever created, rounded up; the second is the full buffers
    // already read out and freed. For example, written 5000 and consumed 4100 give 2 - 1 = 1.
    // Written 10 and consumed 10 give 1 - 0 = 1, because a read-out tail that is not full stays.
    return static_cast<int>((written + buffer_size - 1) / buffer_size - consumed / buffer_size);
}

std::set<private_socket_queue_buffer *> buffers_of(const vesk_socket_data_queue &queue)
{
    std::set<private_socket_queue_buffer *> buffers;
    // Collecting pointers into a set lets tests compare buffer identity between queues regardless
    // of list order.
    for (private_socket_queue_buffer *buffer = queue.head; buffer; buffer = buffer->next)
        buffers.insert(buffer);
    return buffers;
}

// ---- appending ----

struct append_case {
    // Bytes appended, both as one block and one character at a time.
    int bytes;
    int buffers;
    // Expected state of write_buffer: non-null only while the tail still has room.
    bool write_buffer_open;  // the last buffer still takes bytes
    // Expected length of the tail buffer, checked only when at least one buffer exists.
    int last_length;
};

class AppendLayout : public testing::TestWithParam<append_case> {};

TEST_P(AppendLayout, BytesFillBuffersInOrder)
{
    const append_case &expected = GetParam();
    std::string bytes = pattern_bytes(expected.bytes);
    vesk_socket_data_queue by_block;
    vesk_socket_data_queue by_char;
    // The same bytes go into two queues, one block at a time and one character at a time; the loop
    // below demands the same layout from both.
    EXPECT_EQ(expected.bytes, put(by_block, bytes));
    for (char byte : bytes)
        ASSERT_EQ(1, by_char.put_char(byte));

    for (vesk_socket_data_queue *queue : {&by_block, &by_char}) {
        EXPECT_EQ(expected.buffers, queue->buffer_count);
        // The list walk must find as many distinct buffers as buffer_count claims.
        EXPECT_EQ(static_cast<int>(buffers_of(*queue).size()), queue->buffer_count);
        EXPECT_EQ(expected.write_buffer_open, queue->write_buffer != nullptr);
        if (queue->write_buffer) {
            // When open, the write buffer is always the tail.
            EXPECT_EQ(queue->tail, queue->write_buffer);
        }
        if (expected.buffers > 0) {
            EXPECT_EQ(expected.last_length, queue->tail->length);
        }
        // The loop stops before the last buffer, which alone may be partly filled.
        for (private_socket_queue_buffer *buffer = queue->head; buffer && buffer->next; buffer = buffer->next)
            EXPECT_EQ(buffer_size, buffer->length) << "every buffer but the last is full";
        EXPECT_EQ(expected.bytes, queue->get_data_length());
        // is_empty answers with 1 or 0, not a bool.
        EXPECT_EQ(expected.bytes == 0 ? 1 : 0, queue->is_empty());
        EXPECT_EQ(0, queue->limit_reached);
        // Draining comes last because reading changes the layout checked above. It also proves the
        // order of the bytes.
        EXPECT_EQ(bytes, take_all(*queue, 1000));
    }
}

// Boundary cases. 4071 is one short of full, 4072 fills one buffer exactly and closes
// write_buffer, 4073 spills one byte into a second buffer, and 30000 needs 8 buffers with 30000 -
// 7*4072 = 1496 in the last.
INSTANTIATE_TEST_SUITE_P(Sizes, AppendLayout,
                         testing::Values(append_case{0, 0, false, 0}, append_case{1, 1, true, 1},
                                         append_case{4071, 1, true, 4071},
                                         append_case{4072, 1, false, 4072},
                                         append_case{4073, 2, true, 1},
                                         append_case{8144, 2, false, 4072},
                                         append_case{8145, 3, true, 1},
                                         append_case{30000, 8, true, 30000 - 7 * 4072}));

TEST(SocketDataQueue, TheByteAfterAFullBufferStartsTheNextOne)
{
    vesk_socket_data_queue queue;
    ASSERT_EQ(buffer_size, put(queue, pattern_bytes(buffer_size)));
    // A buffer filled exactly leaves no write buffer; the next byte must create one.
    EXPECT_EQ(nullptr, queue.write_buffer);
    private_socket_queue_buffer *first = queue.head;
    ASSERT_EQ(1, queue.put_char('!'));
    EXPECT_EQ(2, queue.buffer_count);
    // The new buffer is linked after the head; the head itself is not replaced.
    EXPECT_EQ(first, queue.head);
    EXPECT_EQ(first->next, queue.write_buffer);
    EXPECT_EQ('!', queue.write_buffer->data[0]);
}

struct string_case {
    const char *text;
    int stored;
};

class PutString : public testing::TestWithParam<string_case> {};

TEST_P(PutString, StoresTheCharactersWithoutTheNul)
{
    vesk_socket_data_queue queue;
    // A null pointer and an empty string both store nothing. Otherwise the stored count is the
    // string length without its terminator, and a line feed counts as an ordinary byte.
    EXPECT_EQ(GetParam().stored, queue.put_string(GetParam().text));
    EXPECT_EQ(GetParam().stored, queue.get_data_length());
    // The null case is compared as an empty string, since nothing was queued.
    EXPECT_EQ(GetParam().text ? std::string(GetParam().text) : std::string(), take_all(queue, 64));
}

INSTANTIATE_TEST_SUITE_P(Texts, PutString,
                         testing::Values(string_case{nullptr, 0}, string_case{"", 0},
                                         string_case{"GET / HTTP/1.1\r\n", 16},
                                         string_case{"a\nb", 3}));

TEST(SocketDataQueue, NothingIsStoredFromNullOrNegativeCounts)
{
    vesk_socket_data_queue queue;
    // A null source, a negative count and a zero count are all refused, and no buffer is created
    // for them.
    EXPECT_EQ(0, queue.put_bytes(nullptr, 10));
    EXPECT_EQ(0, queue.put_bytes("abc", -1));
    EXPECT_EQ(0, queue.put_bytes("abc", 0));
    EXPECT_EQ(nullptr, queue.head);
    EXPECT_EQ(0, queue.buffer_count);
}

// ---- the buffer limit ----

TEST(SocketDataQueueLimit, OneBufferRefusesTheNextByte)
{
    // A limit of one buffer.
    vesk_socket_data_queue queue(1);
    std::string bytes = pattern_bytes(buffer_size);
    for (char byte : bytes)
        ASSERT_EQ(1, queue.put_char(byte));
    // Filling the only allowed buffer to the last byte does not set the flag; only a byte that is
    // refused does.
    EXPECT_EQ(0, queue.limit_reached);
    EXPECT_EQ(0, queue.put_char('x'));
    EXPECT_EQ(1, queue.limit_reached);
    EXPECT_EQ(1, queue.buffer_count);
    // Remaining space is 0, not negative, while the limit is exactly used.
    EXPECT_EQ(0, queue.get_remaining_space());
    EXPECT_EQ(bytes, take_all(queue, buffer_size));
}

TEST(SocketDataQueueLimit, ShortCountWhenTheLimitCutsABlock)
{
    vesk_socket_data_queue queue(1);
    std::string bytes = pattern_bytes(5000);
    // The 5000-byte block is cut at one buffer: 4072 bytes are stored and the rest is dropped, not
    // queued.
    EXPECT_EQ(buffer_size, put(queue, bytes));
    EXPECT_EQ(1, queue.limit_reached);
    EXPECT_EQ(bytes.substr(0, buffer_size), take_all(queue, 5000));

    vesk_socket_data_queue two(2);
    EXPECT_EQ(10, put(two, pattern_bytes(10)));
    // Ten bytes are already held, so a 10000-byte block gets only 2*4072 - 10 = 8134 bytes.
    EXPECT_EQ(2 * buffer_size - 10, put(two, bytes + bytes));
    // Once the limit is reached, every append form stores 0.
    EXPECT_EQ(0, two.put_string("more"));
    EXPECT_EQ(2, two.buffer_count);
}

TEST(SocketDataQueueLimit, RemovingOrAddingABufferClearsTheFlag)
{
    vesk_socket_data_queue queue(1);
    // buffer_size + 1 bytes: the single extra byte is refused and sets the flag.
    ASSERT_EQ(buffer_size, put(queue, pattern_bytes(buffer_size + 1)));
    ASSERT_EQ(1, queue.limit_reached);
    std::vector<char> block(buffer_size);
    // Reading the whole full buffer frees it at once, so buffer_count drops to 0 and the flag
    // clears with it.
    ASSERT_EQ(buffer_size, queue.read_block(block.data(), buffer_size));
    EXPECT_EQ(0, queue.buffer_count);
    EXPECT_EQ(0, queue.limit_reached);
    EXPECT_EQ(1, queue.put_char('a'));

    vesk_socket_data_queue growing(1);
    ASSERT_EQ(buffer_size, put(growing, pattern_bytes(buffer_size + 1)));
    ASSERT_EQ(1, growing.limit_reached);
    // max_buffers is read on each append, so raising it lets the next byte create a buffer, and
    // creating that buffer clears the flag.
    growing.max_buffers = 2;
    EXPECT_EQ(1, growing.put_char('b'));
    EXPECT_EQ(0, growing.limit_reached);
}

TEST(SocketDataQueueLimit, NoLimitForZeroOrLess)
{
    // A limit of zero or less means no limit, and get_remaining_space then reports -1.
    for (int limit : {0, -1, -5}) {
        vesk_socket_data_queue queue(limit);
        EXPECT_EQ(5 * buffer_size, put(queue, pattern_bytes(5 * buffer_size))) << limit;
        EXPECT_EQ(0, queue.limit_reached);
        EXPECT_EQ(-1, queue.get_remaining_space()) << limit;
    }
}

struct space_case {
    // Limit passed to the constructor; -1 means none.
    int max_buffers;
    // Bytes appended, all within the limit in these cases.
    int written;
    // Bytes read before asking for the space.
    int taken;
    int remaining;
};

class RemainingSpace : public testing::TestWithParam<space_case> {};

TEST_P(RemainingSpace, CountsEveryByteHeldReadOrNot)
{
    const space_case &expected = GetParam();
    vesk_socket_data_queue queue(expected.max_buffers);
    // The return is ignored; no case here exceeds its limit.
    put(queue, pattern_bytes(expected.written));
    // One spare element keeps block.data() valid when taken is 0.
    std::vector<char> block(expected.taken + 1);
    ASSERT_EQ(expected.taken, queue.read_block(block.data(), expected.taken));
    EXPECT_EQ(expected.remaining, queue.get_remaining_space());
}

// Space is the limit in bytes minus everything written into the buffers still held, read or not.
// {2,100,50} stays 8044 because the 50 read bytes still occupy their buffer. In {2,8144,4072} the
// first full buffer is freed, leaving 4072. In {3,5000,4100} the second buffer holds 928 bytes,
// leaving 3*4072 - 928. 600000 buffers exceed int range, and the expected answer is INT_MAX.
INSTANTIATE_TEST_SUITE_P(Limits, RemainingSpace,
                         testing::Values(space_case{-1, 100, 0, -1}, space_case{2, 100, 0, 8044},
                                         space_case{2, 0, 0, 8144}, space_case{2, 100, 50, 8044},
                                         space_case{2, 8144, 0, 0},
                                         space_case{2, 8144, 4072, 4072},
                                         space_case{3, 5000, 4100, 3 * 4072 - 928},
                                         space_case{600000, 0, 0, 2147483647}));

TEST(SocketDataQueueLimit, MoreHeldThanTheLimitIsReportedAsNoSpace)
{
    test::captured_log log;
    vesk_socket_data_queue queue(2);
    put(queue, pattern_bytes(2 * buffer_size));
    // Lowering the limit below the two buffers already held makes the computed space negative. The
    // queue logs that and reports 0.
    queue.max_buffers = 1;
    EXPECT_EQ(0, queue.get_remaining_space());
    EXPECT_EQ(negative_space, log.text());
}

// ---- taking blocks ----

class ReadBlockSizes : public testing::TestWithParam<int> {};

TEST_P(ReadBlockSizes, BlocksCrossBuffersAndFreeThemOnTheWay)
{
    int block_size = GetParam();
    // Three full buffers plus a 17-byte tail.
    const int total = 3 * buffer_size + 17;
    std::string bytes = pattern_bytes(total, 3);
    vesk_socket_data_queue queue;
    ASSERT_EQ(total, put(queue, bytes));

    std::string taken;
    std::vector<char> block(block_size);
    while (static_cast<int>(taken.size()) < total) {
        // Each read delivers the smaller of the block size and the bytes left.
        int expected = std::min(block_size, total - static_cast<int>(taken.size()));
        ASSERT_EQ(expected, queue.read_block(block.data(), block_size));
        taken.append(block.data(), expected);
        // After every block, full buffers already read out must be freed, as expected_buffers
        // computes.
        ASSERT_EQ(expected_buffers(total, static_cast<long>(taken.size())), queue.buffer_count)
            << "after " << taken.size();
        ASSERT_EQ(total - static_cast<int>(taken.size()), queue.get_data_length());
    }
    EXPECT_EQ(bytes, taken);
    EXPECT_EQ(0, queue.read_block(block.data(), block_size));
    EXPECT_EQ(1, queue.is_empty());
    // expected_buffers(total, total) is 4 - 3 = 1: the read-out tail that is not full stays.
    EXPECT_EQ(1, queue.buffer_count) << "the partly filled tail stays";
}

// Block sizes around one buffer and up to several buffers at once.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadBlockSizes,
                         testing::Values(1, 100, 4071, 4072, 4073, 8192, 20000));

TEST(SocketDataQueueBlocks, AFullBufferReadOutGoesBackToThePoolAtOnce)
{
    vesk_socket_data_queue queue;
    put(queue, pattern_bytes(buffer_size + 10));
    private_socket_queue_buffer *first = queue.head;
    std::vector<char> block(buffer_size);
    ASSERT_EQ(buffer_size, queue.read_block(block.data(), buffer_size));
    EXPECT_EQ(1, queue.buffer_count);
    // Freeing the first buffer moves the head to its successor.
    EXPECT_NE(first, queue.head);

    // Released buffers go to the front of the pool: the next one handed out.
    private_socket_queue_buffer *reused = private_socket_queue_buffer::get_buffer();
    EXPECT_EQ(first, reused);
    // The pool outlives each test, so the borrowed buffer goes back to leave the pool as it was.
    private_socket_queue_buffer::release_buffer(reused);
}

TEST(SocketDataQueueBlocks, APartlyFilledTailReadOutStaysAndTakesMoreBytes)
{
    vesk_socket_data_queue queue;
    put(queue, "0123456789");
    private_socket_queue_buffer *tail = queue.head;
    char block[32];
    ASSERT_EQ(10, queue.read_block(block, sizeof block));
    EXPECT_EQ(1, queue.buffer_count);
    EXPECT_EQ(tail, queue.head);
    // A held tail whose read position has reached its length counts as empty.
    EXPECT_EQ(1, queue.is_empty());
    EXPECT_EQ(0, queue.get_data_length());
    EXPECT_EQ(0, queue.read_block(block, sizeof block));

    put(queue, "abc");
    EXPECT_EQ(tail, queue.head);
    // The length counts read bytes too: 10 old plus 3 new gives 13. Appending continues after the
    // read bytes instead of reusing the buffer's start.
    EXPECT_EQ(13, tail->length);
    EXPECT_EQ(0, queue.is_empty());
    EXPECT_EQ(3, queue.get_data_length());
    ASSERT_EQ(3, queue.read_block(block, sizeof block));
    EXPECT_EQ("abc", std::string(block, 3));
}

TEST(SocketDataQueueBlocks, EmptyQueueAndEmptyRequestsGiveNothing)
{
    vesk_socket_data_queue queue;
    // Known contents that prove the refused reads below write nothing.
    char block[8] = "unused";
    EXPECT_EQ(0, queue.read_block(block, sizeof block));
    EXPECT_EQ(1, queue.is_empty());
    EXPECT_EQ(0, queue.get_data_length());
    put(queue, "abc");
    EXPECT_EQ(0, queue.read_block(block, 0));
    EXPECT_EQ(0, queue.read_block(block, -3));
    EXPECT_EQ(0, queue.read_block(nullptr, 8));
    EXPECT_STREQ("unused", block);
    // None of the refused reads took anything.
    EXPECT_EQ(3, queue.get_data_length());
}

// ---- taking lines ----

TEST(SocketDataQueueLines, CarriageReturnIsAnOrdinaryByte)
{
    vesk_socket_data_queue queue;
    const char bytes[] = {'a', 'b', '\r', '\n', 'c', 'd'};
    put(queue, std::string(bytes, sizeof bytes));
    text_buffer text;
    // Only '\n' ends a line. The result is the line length without the line feed, so "ab\r" gives
    // 3.
    EXPECT_EQ(3, queue.get_line(text));
    EXPECT_EQ("ab\r", text_of(text));
    // A last line without a line feed is still delivered.
    EXPECT_EQ(2, queue.get_line(text));
    EXPECT_EQ("cd", text_of(text));
    text_append(text, "!");
    EXPECT_EQ(0, queue.get_line(text));
    // 0 for an empty queue does not touch the text; this differs from an empty line, which clears
    // it.
    EXPECT_EQ("cd!", text_of(text)) << "an empty queue leaves the text alone";
}

TEST(SocketDataQueueLines, EmptyLinesAndEmptyQueueBothGiveZero)
{
    vesk_socket_data_queue queue;
    text_buffer text;
    text_append(text, "kept");
    EXPECT_EQ(0, queue.get_line(text));
    EXPECT_EQ("kept", text_of(text));

    put(queue, "\n\nx\n");
    EXPECT_EQ(0, queue.get_line(text));
    // Both an empty line and an empty queue return 0; only the text, or is_empty, tells them
    // apart.
    EXPECT_EQ("", text_of(text)) << "an empty line empties the text";
    EXPECT_EQ(0, queue.get_line(text));
    EXPECT_EQ(1, queue.get_line(text));
    EXPECT_EQ("x", text_of(text));
    EXPECT_EQ(1, queue.is_empty());
}

TEST(SocketDataQueueLines, ALongLineIsCutAtTheTextsCapacity)
{
    test::captured_log log;
    vesk_socket_data_queue queue;
    // 7000 bytes without any line feed.
    std::string bytes = pattern_bytes(7000);
    put(queue, bytes);
    text_buffer text;
    // The line is cut when the text is full, with a warning; the rest stays queued for the next
    // call.
    EXPECT_EQ(most_line_characters, queue.get_line(text));
    EXPECT_EQ(bytes.substr(0, most_line_characters), text_of(text));
    EXPECT_EQ(line_full, log.text());
    // 7000 - 5999 = 1001 bytes, which fit without another warning.
    EXPECT_EQ(1001, queue.get_line(text));
    EXPECT_EQ(bytes.substr(most_line_characters), text_of(text));
    EXPECT_EQ(1, log.count(line_full)) << "the rest is no longer than a text";
}

TEST(SocketDataQueueLines, ALineOfExactlyTheCapacityLeavesItsLineFeedQueued)
{
    test::captured_log log;
    vesk_socket_data_queue queue;
    std::string bytes = pattern_bytes(most_line_characters);
    put(queue, bytes + "\nz\n");
    text_buffer text;
    // A line of exactly 5999 characters fills the text before its line feed is reached, so the
    // warning fires even though the line ends at the next byte.
    EXPECT_EQ(most_line_characters, queue.get_line(text));
    EXPECT_EQ(1, log.count(line_full));
    // That line feed is left queued and comes out as an empty line.
    EXPECT_EQ(0, queue.get_line(text));
    EXPECT_EQ(1, queue.get_line(text));
    EXPECT_EQ("z", text_of(text));

    put(queue, pattern_bytes(most_line_characters - 1) + "\n");
    // One character shorter, the line fits together with its line feed, and no new warning is
    // logged.
    EXPECT_EQ(most_line_characters - 1, queue.get_line(text));
    EXPECT_EQ(1, log.count(line_full));
}

TEST(SocketDataQueueLines, ZeroBytesAreKeptInTheLine)
{
    vesk_socket_data_queue queue;
    put(queue, std::string("a\0b\n", 4));
    text_buffer text;
    // A zero byte is part of the line; only the line feed ends it.
    EXPECT_EQ(3, queue.get_line(text));
    EXPECT_EQ(std::string("a\0b", 3), text_of(text));
}

struct line_case {
    int first_length;   // the first line, its line feed at this stream offset
    int second_length;  // the line after it
};

class LinesAcrossBuffers : public testing::TestWithParam<line_case> {};

TEST_P(LinesAcrossBuffers, LinesComeOutWholeWhereverTheyAreSplit)
{
    const line_case &lines = GetParam();
    std::string first = pattern_bytes(lines.first_length, 1);
    std::string second = pattern_bytes(lines.second_length, 2);
    // Two lines with line feeds and a final unterminated "end", so all three ways of ending a line
    // are tested.
    std::string stream = first + "\n" + second + "\n" + "end";
    const long total = static_cast<long>(stream.size());

    // Fed whole and fed in small pieces: the layout of buffers is the same.
    for (int piece : {static_cast<int>(stream.size()), 977}) {
        vesk_socket_data_queue queue;
        for (size_t at = 0; at < stream.size(); at += piece)
            put(queue, stream.substr(at, piece));
        text_buffer text;
        ASSERT_EQ(lines.first_length, queue.get_line(text));
        EXPECT_EQ(first, text_of(text));
        // After the first line and its line feed are taken, every full buffer passed over must be
        // freed.
        EXPECT_EQ(expected_buffers(total, lines.first_length + 1), queue.buffer_count);
        ASSERT_EQ(lines.second_length, queue.get_line(text));
        EXPECT_EQ(second, text_of(text));
        EXPECT_EQ(expected_buffers(total, lines.first_length + lines.second_length + 2),
                  queue.buffer_count);
        ASSERT_EQ(3, queue.get_line(text));
        EXPECT_EQ("end", text_of(text));
        EXPECT_EQ(1, queue.is_empty());
    }
}

// The first line feed lands just before, on, and after the end of the first buffer (4070 to 4073).
// Other cases use an empty first line, a second line that crosses a boundary, and lines of 5998
// bytes, one below the cut length.
INSTANTIATE_TEST_SUITE_P(Offsets, LinesAcrossBuffers,
                         testing::Values(line_case{4070, 5}, line_case{4071, 5},
                                         line_case{4072, 5}, line_case{4073, 5},
                                         line_case{4000, 100}, line_case{0, 4071},
                                         line_case{4071, 4072}, line_case{5998, 2147},
                                         line_case{5998, 5998}));

// ---- copying without taking ----

struct copy_case {
    std::string queued;
    // Expected return: 1 when everything unread was copied, 0 when copying stopped.
    int result;
    // Expected text after the call, which replaces the preset "previous".
    std::string copied;
    const char *warning;  // nullptr: none
};

class CopyText : public testing::TestWithParam<copy_case> {};

TEST_P(CopyText, CopiesUnreadBytesAndLeavesTheQueueAlone)
{
    const copy_case &expected = GetParam();
    test::captured_log log;
    vesk_socket_data_queue queue;
    put(queue, expected.queued);
    text_buffer text;
    // Preset text shows whether the call replaced it.
    text_append(text, "previous");
    EXPECT_EQ(expected.result, queue.copy_text_without_remove(text));
    EXPECT_EQ(expected.copied, text_of(text));
    EXPECT_EQ(expected.warning ? std::string(expected.warning) : std::string(), log.text());
    // Copying removes nothing: the same length and bytes are still queued afterwards.
    EXPECT_EQ(static_cast<int>(expected.queued.size()), queue.get_data_length());
    EXPECT_EQ(expected.queued, take_all(queue, 1000));
}

// A zero byte stops the copy with 0 and a warning, keeping the bytes before it ("ab"). Up to 5998
// bytes copy fully and return 1. At 5999 the text is full, so the result is 0 with a warning even
// if nothing follows. Longer input is cut at 5999, and that warning takes priority over a later
// zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, CopyText,
    testing::Values(copy_case{"hello\r\nworld", 1, "hello\r\nworld", nullptr},
                    copy_case{std::string("ab\0cd", 5), 0, "ab", copy_zero},
                    copy_case{std::string("\0", 1), 0, "", copy_zero},
                    copy_case{pattern_bytes(5000), 1, pattern_bytes(5000), nullptr},
                    copy_case{pattern_bytes(5998), 1, pattern_bytes(5998), nullptr},
                    copy_case{pattern_bytes(5999), 0, pattern_bytes(5999), copy_full},
                    copy_case{pattern_bytes(7000), 0, pattern_bytes(5999), copy_full},
                    copy_case{pattern_bytes(5999) + std::string("\0", 1), 0, pattern_bytes(5999),
                              copy_full}));

TEST(SocketDataQueueCopy, StartsAtTheReadPositionAndCrossesBuffers)
{
    vesk_socket_data_queue queue;
    std::string bytes = pattern_bytes(5000, 4);
    put(queue, bytes);
    std::vector<char> block(1500);
    ASSERT_EQ(1500, queue.read_block(block.data(), 1500));
    text_buffer text;
    // The copy starts at the read position, after the 1500 bytes taken, and runs into the second
    // buffer.
    EXPECT_EQ(1, queue.copy_text_without_remove(text));
    EXPECT_EQ(bytes.substr(1500), text_of(text));
    // Copying frees nothing, so both buffers remain.
    EXPECT_EQ(2, queue.buffer_count);
}

TEST(SocketDataQueueCopy, EmptyQueuesLeaveTheTextAlone)
{
    test::captured_log log;
    text_buffer text;
    text_append(text, "previous");
    vesk_socket_data_queue queue;
    // With no buffers the result is 1. With only a read-out buffer it is 0 (below). Neither
    // touches the text or logs anything.
    EXPECT_EQ(1, queue.copy_text_without_remove(text)) << "no buffers at all";
    EXPECT_EQ("previous", text_of(text));

    put(queue, "abc");
    char block[8];
    queue.read_block(block, sizeof block);
    EXPECT_EQ(0, queue.copy_text_without_remove(text)) << "the only buffer read out";
    EXPECT_EQ("previous", text_of(text));
    EXPECT_EQ("", log.text());
}

// ---- clearing and the pool ----

TEST(SocketDataQueuePool, ClearHandsEveryBufferBackForReuse)
{
    vesk_socket_data_queue queue(7);
    // 5*4072 + 3 bytes plus one character occupy six buffers.
    put(queue, pattern_bytes(5 * buffer_size + 3));
    queue.put_char('x');
    std::set<private_socket_queue_buffer *> held = buffers_of(queue);
    ASSERT_EQ(6u, held.size());
    queue.clear();
    EXPECT_EQ(nullptr, queue.head);
    EXPECT_EQ(nullptr, queue.write_buffer);
    EXPECT_EQ(nullptr, queue.tail);
    EXPECT_EQ(0, queue.buffer_count);
    EXPECT_EQ(0, queue.limit_reached);
    // clear resets the list and flag but keeps the configured limit.
    EXPECT_EQ(7, queue.max_buffers);
    EXPECT_EQ(1, queue.is_empty());

    int allocations = buffer_allocations;
    vesk_socket_data_queue other;
    // Exactly six buffers' worth. Set equality shows the same six buffers came back from the pool,
    // and the counter shows no new allocation.
    put(other, pattern_bytes(6 * buffer_size));
    EXPECT_EQ(held, buffers_of(other));
    EXPECT_EQ(allocations, buffer_allocations) << "the pool served every buffer";
}

TEST(SocketDataQueuePool, ALongTransferAllocatesOnlyUntilThePoolIsStocked)
{
    vesk_socket_data_queue warm_up;
    // Stocks the pool with four buffers so the loop below never needs new memory.
    put(warm_up, pattern_bytes(4 * buffer_size));
    warm_up.clear();

    int allocations = buffer_allocations;
    vesk_socket_data_queue queue;
    std::string block = pattern_bytes(8192, 5);
    std::vector<char> taken(8192);
    // Each round appends 8192 bytes, more than two buffers, and reads them back. Only the partly
    // filled tail survives a round, so at most three buffers are held.
    for (int round = 0; round < 500; ++round) {
        ASSERT_EQ(8192, put(queue, block));
        ASSERT_EQ(8192, queue.read_block(taken.data(), 8192));
        ASSERT_EQ(0, std::memcmp(block.data(), taken.data(), 8192)) << round;
    }
    EXPECT_EQ(allocations, buffer_allocations);
    EXPECT_LE(queue.buffer_count, 3);
}

TEST(SocketDataQueuePool, BuffersComeOutReset)
{
    private_socket_queue_buffer *dirty = private_socket_queue_buffer::get_buffer();
    ASSERT_NE(nullptr, dirty);
    // The fields are dirtied, including a self-link, to prove get_buffer resets everything,
    // whatever state the buffer came back in.
    dirty->length = 100;
    dirty->read_position = 50;
    dirty->next = dirty;
    dirty->data[0] = 'q';
    private_socket_queue_buffer::release_buffer(dirty);
    private_socket_queue_buffer *again = private_socket_queue_buffer::get_buffer();
    // The buffer just released is the next one handed out.
    EXPECT_EQ(dirty, again);
    EXPECT_EQ(0, again->length);
    EXPECT_EQ(0, again->read_position);
    EXPECT_EQ(nullptr, again->next);
    EXPECT_EQ(0, again->data[0]);
    private_socket_queue_buffer::release_buffer(again);
    // Releasing nullptr is accepted and does nothing visible.
    private_socket_queue_buffer::release_buffer(nullptr);
}

TEST(SocketDataQueuePool, DestructionHandsTheBuffersBack)
{
    std::set<private_socket_queue_buffer *> held;
    {
        vesk_socket_data_queue queue;
        put(queue, pattern_bytes(3 * buffer_size));
        // The queue's destructor at the end of this scope must return these three buffers to the
        // pool.
        held = buffers_of(queue);
    }
    int allocations = buffer_allocations;
    vesk_socket_data_queue next;
    put(next, pattern_bytes(3 * buffer_size));
    EXPECT_EQ(held, buffers_of(next));
    EXPECT_EQ(allocations, buffer_allocations);
}

TEST(SocketDataQueuePool, NoMemoryRefusesTheAppendAndSaysSo)
{
    vesk_socket_data_queue queue;
    // One buffer with 100 bytes, leaving 3972 bytes of room.
    ASSERT_EQ(100, put(queue, pattern_bytes(100)));

    test::captured_log log;
    std::vector<private_socket_queue_buffer *> drained;
    refuse_buffer_allocations = true;
    // Empties the pool while allocation is refused, so every get_buffer from here on fails.
    while (private_socket_queue_buffer *buffer = private_socket_queue_buffer::get_buffer())
        drained.push_back(buffer);
    // Only the room left in the current buffer is filled: 4072 - 100 = 3972. Creating the next
    // buffer fails and is logged.
    EXPECT_EQ(buffer_size - 100, put(queue, pattern_bytes(5000)));
    // The failed put_bytes, this put_char and the direct try_create_new_buffer each log one
    // allocation failure, three in all.
    EXPECT_EQ(0, queue.put_char('x'));
    EXPECT_EQ(0, queue.try_create_new_buffer());
    refuse_buffer_allocations = false;

    // The pool is empty now: the next buffer is a new allocation.
    int allocations = buffer_allocations;
    // Kept in drained so it is released with the rest at the end.
    drained.push_back(private_socket_queue_buffer::get_buffer());
    ASSERT_NE(nullptr, drained.back());
    EXPECT_EQ(allocations + 1, buffer_allocations);

    EXPECT_EQ(1, queue.buffer_count);
    // A memory failure does not set the limit flag; only max_buffers does.
    EXPECT_EQ(0, queue.limit_reached) << "no limit was involved";
    EXPECT_EQ(3, log.count(allocation_failed));
    // The existing buffer was filled to its last byte before the failure.
    EXPECT_EQ(buffer_size, queue.get_data_length());
    for (private_socket_queue_buffer *buffer : drained)
        private_socket_queue_buffer::release_buffer(buffer);
    // With the drained buffers back in the pool, the next append succeeds again.
    EXPECT_EQ(1, queue.put_char('y'));
}

TEST(SocketDataQueuePool, QueuesOnTwoThreadsShareThePoolSafely)
{
    // Each thread cycles buffers through the pool as fast as it can, with its
    // own fill byte: a buffer handed to both threads at once shows up as
    // foreign bytes or a wrong count.
    std::atomic<int> ready{0};
    // Each thread counts itself ready and spins until both have started, so their pool traffic
    // overlaps.
    auto run = [&ready](char fill, int *mismatches) {
        ++ready;
        while (ready < 2) {
        }
        vesk_socket_data_queue queue;
        std::string bytes(buffer_size + 1, fill);
        std::vector<char> block(bytes.size());
        for (int round = 0; round < 100000; ++round) {
            // Every fifth round needs a second buffer. Clearing every third round returns the held
            // tail to the pool, so buffers keep moving between the threads.
            int size = round % 5 == 0 ? buffer_size + 1 : buffer_size;
            if (queue.put_bytes(bytes.data(), size) != size)
                ++*mismatches;
            if (queue.read_block(block.data(), size) != size ||
                std::memcmp(block.data(), bytes.data(), size) != 0)
                ++*mismatches;
            if (round % 3 == 0)
                queue.clear();
        }
    };
    int first_mismatches = 0;
    int second_mismatches = 0;
    std::thread first(run, 'a', &first_mismatches);
    std::thread second(run, 'b', &second_mismatches);
    first.join();
    second.join();
    // Each counter is written only by its own thread and read after join.
    EXPECT_EQ(0, first_mismatches);
    EXPECT_EQ(0, second_mismatches);
}

// ---- lists that break the queue's own invariant ----

// A queue whose head is not full yet has a successor: something outside the
// queue linked a buffer in.
void link_extra_buffer(vesk_socket_data_queue &queue, const char *bytes)
{
    // Takes a buffer straight from the pool and fills it by hand. It keeps tail, write_buffer and
    // buffer_count consistent, so the only rule broken is that just the tail may be partly filled.
    private_socket_queue_buffer *extra = private_socket_queue_buffer::get_buffer();
    ASSERT_NE(nullptr, extra);
    extra->length = static_cast<int>(std::strlen(bytes));
    std::memcpy(extra->data, bytes, extra->length);
    queue.tail->next = extra;
    queue.tail = extra;
    queue.write_buffer = extra;
    ++queue.buffer_count;
}

TEST(SocketDataQueueBrokenList, ReadOutHeadWithSuccessorIsReported)
{
    test::captured_log log;
    vesk_socket_data_queue queue;
    put(queue, "abc\n");
    char block[16];
    // The head is fully read but kept, and the extra buffer is then linked after it.
    ASSERT_EQ(4, queue.read_block(block, sizeof block));
    link_extra_buffer(queue, "def\n");
    // is_empty reports 0 because a successor exists, while get_data_length counts 0 unread bytes
    // in the head.
    EXPECT_EQ(0, queue.is_empty());
    EXPECT_EQ(0, queue.get_data_length());

    EXPECT_EQ(0, queue.read_block(block, sizeof block));
    text_buffer text;
    text_append(text, "kept");
    EXPECT_EQ(0, queue.get_line(text));
    EXPECT_EQ(0, queue.copy_text_without_remove(text));
    EXPECT_EQ("kept", text_of(text));
    // Each of the three reading methods logs its own warning, takes nothing and leaves the text
    // alone.
    EXPECT_EQ(std::string(top_empty_read_block) + top_empty_get_line + top_empty_copy, log.text());
    // clear frees both buffers, the hand-linked one included.
    queue.clear();
}

TEST(SocketDataQueueBrokenList, ReadingStopsAtAShortBufferWithASuccessor)
{
    test::captured_log log;
    vesk_socket_data_queue queue;
    put(queue, "abc");
    link_extra_buffer(queue, "def");
    char block[16];
    // Reading stops at the end of the short head instead of crossing into the extra buffer, and
    // the stop is logged.
    EXPECT_EQ(3, queue.read_block(block, sizeof block));
    EXPECT_EQ("abc", std::string(block, 3));
    EXPECT_EQ(more_buffers_read_block, log.text());
    queue.clear();

    put(queue, "ghi");
    link_extra_buffer(queue, "jkl\n");
    text_buffer text;
    // get_line likewise returns the head's bytes as a line without reaching the line feed in the
    // next buffer.
    EXPECT_EQ(3, queue.get_line(text));
    EXPECT_EQ("ghi", text_of(text));
    EXPECT_EQ(1, log.count(more_buffers_get_line));
    queue.clear();
}

// ---- a long random run against a plain deque ----

// What the queue must look like, kept with a deque of the unread bytes and
// the counts of bytes appended and taken since the last clear.
struct queue_model {
    // The model keeps a deque of unread bytes and the counts written and consumed since the last
    // clear.
    explicit queue_model(int limit) : max_buffers(limit) {}

    int max_buffers;
    std::deque<char> unread;
    long written = 0;
    long consumed = 0;
    int limit_reached = 0;
    int full_line_warnings = 0;
    int copy_warnings = 0;

    // Buffer counts follow from the byte counts alone, through expected_buffers.
    int buffers() const { return expected_buffers(written, consumed); }
    long room() const
    {
        // Without a limit, room is a value no single append in the run comes near.
        if (max_buffers <= 0)
            return 1L << 40;
        // Buffers already freed plus the allowed ones, times buffer_size, minus all bytes written.
        // For example, limit 2, written 100 and consumed 50 give (0 + 2)*4072 - 100 = 8044.
        return static_cast<long>(consumed / buffer_size + max_buffers) * buffer_size - written;
    }
    int put(const std::string &bytes)
    {
        int before = buffers();
        // Stores as much as fits and drops the rest, like the queue.
        int stored = static_cast<int>(std::min<long>(room(), static_cast<long>(bytes.size())));
        unread.insert(unread.end(), bytes.begin(), bytes.begin() + stored);
        written += stored;
        // A change in the number of buffers clears the flag, and a short store sets it again. That
        // order matches a short append that still created a buffer.
        if (buffers() != before)
            limit_reached = 0;
        if (stored < static_cast<int>(bytes.size()))
            limit_reached = 1;
        return stored;
    }
    void took(int count)
    {
        int before = buffers();
        consumed += count;
        // Freeing a full buffer also clears the flag.
        if (buffers() != before)
            limit_reached = 0;
    }
    std::string read_block(int size)
    {
        int count = std::min<int>(size, static_cast<int>(unread.size()));
        std::string bytes(unread.begin(), unread.begin() + count);
        unread.erase(unread.begin(), unread.begin() + count);
        took(count);
        return bytes;
    }
    // The line, or nullopt-like false when the text stays untouched.
    bool get_line(std::string &line)
    {
        // Empty: the text is untouched and the queue returns 0.
        if (unread.empty())
            return false;
        line.clear();
        int taken = 0;
        while (taken < static_cast<int>(unread.size())) {
            char byte = unread[taken++];
            if (byte == '\n')
                break;
            line += byte;
            // A cut at 5999 stops before the next byte, so a line feed right after it stays
            // unread.
            if (static_cast<int>(line.size()) == most_line_characters) {
                ++full_line_warnings;
                break;
            }
        }
        unread.erase(unread.begin(), unread.begin() + taken);
        took(taken);
        return true;
    }
    // -1 when the text stays untouched (result given in untouched_result).
    int copy(std::string &text, int &untouched_result)
    {
        if (unread.empty()) {
            // The untouched result is 1 with no buffers at all, and 0 with only a read-out tail.
            untouched_result = buffers() == 0 ? 1 : 0;
            return -1;
        }
        text.clear();
        for (char byte : unread) {
            // A zero byte ends the copy, keeping the bytes before it in the text.
            if (byte == '\0') {
                ++copy_warnings;
                return 0;
            }
            text += byte;
            // A full text ends the copy even when no byte follows.
            if (static_cast<int>(text.size()) == most_line_characters) {
                ++copy_warnings;
                return 0;
            }
        }
        return 1;
    }
    void clear()
    {
        // The limit is kept, as queue.clear() keeps max_buffers.
        unread.clear();
        written = consumed = 0;
        limit_reached = 0;
    }
};

std::string random_bytes(std::mt19937 &random, int count, bool with_zeros)
{
    std::string bytes(count, ' ');
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<int> any(1, 255);
    for (char &byte : bytes) {
        int roll = kind(random);
        // About 4 in 100 bytes are line feeds and 1 in 100 are zeros when allowed. The rest come
        // from 1 to 255, so zeros appear only by that choice.
        byte = roll < 4 ? '\n' : roll < 5 && with_zeros ? '\0' : static_cast<char>(any(random));
    }
    return bytes;
}

void check_shape(const vesk_socket_data_queue &queue, const queue_model &model)
{
    ASSERT_EQ(model.buffers(), queue.buffer_count);
    ASSERT_EQ(static_cast<int>(buffers_of(queue).size()), queue.buffer_count);
    ASSERT_EQ(static_cast<int>(model.unread.size()), queue.get_data_length());
    ASSERT_EQ(model.unread.empty() ? 1 : 0, queue.is_empty());
    ASSERT_EQ(model.limit_reached, queue.limit_reached);
    // The tail stays open unless the bytes written since the last clear are a whole number of
    // buffers.
    bool open_tail = model.buffers() > 0 && model.written % buffer_size != 0;
    ASSERT_EQ(open_tail, queue.write_buffer != nullptr);
    if (queue.write_buffer) {
        ASSERT_EQ(queue.tail, queue.write_buffer);
    }
    // Without a limit the queue reports -1. With one, room fits in an int for the limits used
    // here.
    int expected_space = model.max_buffers > 0 ? static_cast<int>(model.room()) : -1;
    ASSERT_EQ(expected_space, queue.get_remaining_space());
}

void run_model(int max_buffers, unsigned seed, int steps)
{
    test::captured_log log;
    std::mt19937 random(seed);
    vesk_socket_data_queue queue(max_buffers);
    queue_model model(max_buffers);
    std::uniform_int_distribution<int> operation(0, 99);
    std::uniform_int_distribution<int> small(0, 300);
    std::uniform_int_distribution<int> large(0, 9000);
    for (int step = 0; step < steps; ++step) {
        int roll = operation(random);
        // Every third roll draws a size up to 9000, crossing buffers; the others draw up to 300.
        int size = roll % 3 == 0 ? large(random) : small(random);
        if (roll < 30) {
            std::string bytes = random_bytes(random, size, true);
            ASSERT_EQ(model.put(bytes), put(queue, bytes)) << step;
        } else if (roll < 36) {
            // put_string stops at the first zero, so its text is drawn without zeros.
            std::string text = random_bytes(random, size, false);
            ASSERT_EQ(model.put(text), queue.put_string(text.c_str())) << step;
        } else if (roll < 42) {
            // Values up to 300 are narrowed to char, so this byte can be a line feed or a zero
            // too.
            char byte = static_cast<char>(small(random));
            ASSERT_EQ(model.put(std::string(1, byte)), queue.put_char(byte)) << step;
        } else if (roll < 45) {
            // Lines of 6000 to 7999 pattern bytes, longer than one text, so get_line and copy hit
            // their cuts.
            std::string line = pattern_bytes(6000 + size % 2000, step);
            ASSERT_EQ(model.put(line), put(queue, line)) << step;
        } else if (roll < 65) {
            std::string expected = model.read_block(size);
            // One spare element keeps data() valid for a zero size.
            std::vector<char> block(size + 1);
            ASSERT_EQ(static_cast<int>(expected.size()), queue.read_block(block.data(), size));
            ASSERT_EQ(expected, std::string(block.data(), expected.size())) << step;
        } else if (roll < 88) {
            std::string line = "untouched";
            bool taken = model.get_line(line);
            text_buffer text;
            text_append(text, "untouched");
            int result = queue.get_line(text);
            // The model's false means an empty queue, whose result is 0 with the text untouched.
            ASSERT_EQ(taken ? static_cast<int>(line.size()) : 0, result) << step;
            ASSERT_EQ(line, text_of(text)) << step;
        } else if (roll < 97) {
            std::string copied = "untouched";
            int untouched_result = 0;
            int expected = model.copy(copied, untouched_result);
            text_buffer text;
            text_append(text, "untouched");
            // A negative model result selects the untouched result, 1 or 0, computed alongside it.
            ASSERT_EQ(expected < 0 ? untouched_result : expected,
                      queue.copy_text_without_remove(text)) << step;
            ASSERT_EQ(copied, text_of(text)) << step;
        } else {
            model.clear();
            queue.clear();
        }
        // After every step the whole shape must match, not just the returned bytes.
        check_shape(queue, model);
    }
    EXPECT_EQ(model.full_line_warnings, log.count(line_full));
    EXPECT_EQ(model.copy_warnings, log.count(copy_zero) + log.count(copy_full));
    // Lists the queue builds itself must never trigger the broken-list warnings.
    EXPECT_EQ(0, log.count("top buffer empty"));
    EXPECT_EQ(0, log.count("more buffers"));
}

TEST(SocketDataQueueModel, RandomRunWithoutLimit)
{
    // Fixed seeds make any failure repeat step for step.
    run_model(-1, 20240611u, 6000);
}

TEST(SocketDataQueueModel, RandomRunWithThreeBuffers)
{
    run_model(3, 77u, 6000);
}

TEST(SocketDataQueueModel, RandomRunWithOneBuffer)
{
    // A one-buffer limit keeps the flag, cuts and freeing of the only buffer in play on most
    // steps.
    run_model(1, 5u, 4000);
}

} // namespace

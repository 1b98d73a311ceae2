// Server and SyphonError against the stand-in runtime: the messages, their order, and who
// holds which retain count after every path through creation, publication and destruction.
#include "server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>

#include "syphon_test_support.hpp"

namespace pelmora {
namespace {

using objc::id;
using objc::nil;
using objc::SEL;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace msg = objc::msg;
using testing::MethodSwap;
using testing::NoDefaultDevice;
using testing::RecordingServerClass;
using testing::Trace;

id returns_nil(id /*self*/, SEL /*selector*/) { return nil; }

// A table row's test name: its `name`.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& row) {
    // GoogleTest wants parameter names that are unique within a suite and made of letters, digits
    // and underscores, so the name field of a new row has to keep to that.
    return row.param.name;
}

// Every member prints as its bare name; a value outside the members (never produced) as the
// type's name.
struct ErrorNameRow {
    const char* name;
    SyphonError error;
    const char* printed;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of a dump of its bytes.
void PrintTo(const ErrorNameRow& row, std::ostream* out) { *out << row.name; }

class SyphonErrorName : public ::testing::TestWithParam<ErrorNameRow> {};

TEST_P(SyphonErrorName, PrintsTheBareMemberName) {
    std::ostringstream out;
    out << GetParam().error;
    EXPECT_EQ(out.str(), GetParam().printed);
    // The stream operator and to_string are separate ways to the same text, so both are held to
    // it.
    EXPECT_EQ(to_string(GetParam().error), GetParam().printed);
}

// The last row casts 4, which is outside the members, to reach the fallback text.
INSTANTIATE_TEST_SUITE_P(
    Table, SyphonErrorName,
    ::testing::Values(ErrorNameRow{"FrameworkUnavailable", SyphonError::FrameworkUnavailable, "FrameworkUnavailable"},
                      ErrorNameRow{"ServerCreationFailed", SyphonError::ServerCreationFailed, "ServerCreationFailed"},
                      ErrorNameRow{"ClientCreationFailed", SyphonError::ClientCreationFailed, "ClientCreationFailed"},
                      ErrorNameRow{"InvalidServer", SyphonError::InvalidServer, "InvalidServer"},
                      ErrorNameRow{"NotAMember", static_cast<SyphonError>(4), "SyphonError"}),
    row_name<ErrorNameRow>);

using FailureRow = testing::ServerCreateFailure;

class ServerCreateFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(ServerCreateFailure, ReleasesWhatItMadeNewestFirstAndLeavesNothing) {
    const FailureRow& row = GetParam();
    // Counted before the class is registered or anything is provoked, so the comparison at the end
    // covers all that the failed creation made.
    const auto live_before = objc::objc_liveObjectCount();
    // Optional because some rows need the class to be absent. Declared at test scope, it stays
    // registered until the checks are done.
    std::optional<RecordingServerClass> server_class;
    if (row.register_class) {
        server_class.emplace(row.fail_init);
    }
    // The guards undo the provoked failure when they are destroyed, so they must be kept in a
    // variable: dropping the return value would restore normal behaviour before Server::create
    // runs.
    auto guards = row.provoke();
    {
        Trace trace;
        auto result = Server::create("Pelmora", 1230, 1440);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.error);
        // ElementsAreArray compares order too, so a release in the wrong sequence fails even when
        // nothing leaks.
        EXPECT_THAT(trace.releases(), ElementsAreArray(row.releases));
        // Every release was the last one: the objects are gone.
        EXPECT_EQ(trace.deallocs().size(), row.releases.size());
    }
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerCreateFailure, ::testing::ValuesIn(testing::server_create_failures()),
                         row_name<FailureRow>);

class ServerTest : public ::testing::Test {
protected:
    // A fixture member is built before the test body and destroyed after it, so each Server made
    // in a body is gone before the class is unregistered. Each test also starts with its own
    // recording object.
    RecordingServerClass server_class_;
};

TEST_F(ServerTest, CreationSendsTheMessagesInOrderAndKeepsOnlyServerTextureAndQueue) {
    const auto live_before = objc::objc_liveObjectCount();
    Trace trace;
    auto result = Server::create("Pelmora", 1230, 1440);
    ASSERT_TRUE(result.has_value());
    // The full list is matched in order, so an added, dropped or moved message in Server::create
    // fails here. The descriptor's setters must come before newTextureWithDescriptor:, which reads
    // them.
    EXPECT_THAT(trace.messages(),
                ElementsAre("-MTLDevice newCommandQueue", "+MTLTextureDescriptor new",
                            "-MTLTextureDescriptor setPixelFormat:", "-MTLTextureDescriptor setWidth:",
                            "-MTLTextureDescriptor setHeight:", "-MTLTextureDescriptor setStorageMode:",
                            "-MTLTextureDescriptor setUsage:", "-MTLDevice newTextureWithDescriptor:",
                            "+NSString alloc", "-NSString initWithBytes:length:encoding:", "+SyphonMetalServer alloc",
                            "-SyphonMetalServer initWithName:device:options:"));
    // The name string, the descriptor and the device serve only during creation. Each count after
    // release is 0, so the wrapper held the last reference to each.
    EXPECT_THAT(trace.releases(), ElementsAre("NSString 0", "MTLTextureDescriptor 0", "MTLDevice 0"));
    EXPECT_THAT(trace.deallocs(), ElementsAre("NSString", "MTLTextureDescriptor", "MTLDevice"));

    Server& server = result.value();
    // The three objects left are the server, the texture and the command queue. A count of 1 on
    // each shows that the Server is the sole owner.
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before + 3);
    EXPECT_EQ(objc::objc_retainCount(ServerInspector::server_object(server)), 1);
    EXPECT_EQ(objc::objc_retainCount(ServerInspector::texture_object(server)), 1);
    EXPECT_EQ(objc::objc_retainCount(ServerInspector::command_queue_object(server)), 1);
    EXPECT_EQ(ServerInspector::frame_width(server), 1230u);
    EXPECT_EQ(ServerInspector::frame_height(server), 1440u);
    EXPECT_THAT(server_class_.log().names, ElementsAre("Pelmora"));
}

TEST_F(ServerTest, TextureIsRgba8SharedShaderReadAtTheGivenSize) {
    auto result = Server::create("Pelmora", 1230, 1440);
    ASSERT_TRUE(result.has_value());
    id texture = ServerInspector::texture_object(*result);
    // These are Metal's raw enum values, in the order the test name gives them: 70 for the RGBA8
    // format, and further down 0 for shared storage and 1 for shader read.
    EXPECT_EQ(msg::pixelFormat(texture), 70u);
    EXPECT_EQ(msg::width(texture), 1230u);
    EXPECT_EQ(msg::height(texture), 1440u);
    EXPECT_EQ(msg::storageMode(texture), 0u);
    EXPECT_EQ(msg::usage(texture), 1u);
    EXPECT_EQ(msg::textureType(texture), objc::MTLTextureType2D);
}

// The escapes are the UTF-8 bytes of two non-ASCII characters, one of two bytes and one of three.
// A length counted in characters instead of bytes would cut the name short.
TEST_F(ServerTest, UnicodeNameReachesTheServerIntact) {
    auto result = Server::create("Pelmora \xC3\xB1 \xE2\x9C\x93", 4, 2);
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(server_class_.log().names, ElementsAre("Pelmora \xC3\xB1 \xE2\x9C\x93"));
}

TEST_F(ServerTest, DestructionStopsOnceThenReleasesServerTextureQueue) {
    const auto live_before = objc::objc_liveObjectCount();
    {
        auto result = Server::create("Pelmora", 8, 4);
        ASSERT_TRUE(result.has_value());
        // Started after creation, so that only the events of the destruction are recorded.
        Trace trace;
        {
            // The move takes the handles out of result, and doomed is destroyed at the closing
            // brace, while the trace is still listening.
            Server doomed = std::move(result.value());
        }
        // stop has to be sent while the server object is still alive, hence before its release.
        // Each release reaches 0 and is followed at once by its dealloc.
        EXPECT_THAT(trace.all(), ElementsAre("msg -SyphonMetalServer stop", "release SyphonMetalServer 0",
                                             "dealloc SyphonMetalServer", "release MTLTexture 0", "dealloc MTLTexture",
                                             "release MTLCommandQueue 0", "dealloc MTLCommandQueue"));
        trace.clear();
    }  // the moved-from Server in `result` does nothing
    // The trace is declared after result and so is destroyed before it. What the moved-from Server
    // does is therefore judged by these totals: a second stop would make the count 2.
    EXPECT_EQ(server_class_.log().stops, 1);
    EXPECT_EQ(objc::objc_liveObjectCount(), live_before);
}

TEST_F(ServerTest, MoveAssignmentStopsTheOverwrittenSourceFirst) {
    auto first = Server::create("one", 4, 4);
    auto second = Server::create("two", 4, 4);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Read before the move, because afterwards the source holds nil.
    id second_server = ServerInspector::server_object(*second);
    first.value() = std::move(second.value());
    // One stop so far, and it belongs to the overwritten server "one"; "two" goes on running under
    // its new owner.
    EXPECT_EQ(server_class_.log().stops, 1);
    EXPECT_EQ(ServerInspector::server_object(*first), second_server);
    EXPECT_EQ(ServerInspector::server_object(*second), nil);
}

// Records the arguments of replaceRegion:... and forwards to the stand-in's own method.
struct ReplaceCall {
    objc::MTLRegion region;
    objc::NSUInteger level;
    // Kept only to compare addresses; the bytes behind it belong to the caller and are not copied.
    const void* bytes;
    objc::NSUInteger bytes_per_row;
};
// The replacement method is a plain function with no room for captured state, so the calls and the
// original method are kept in globals.
std::vector<ReplaceCall> g_replace_calls;
objc::IMP g_replace_original = nullptr;

void recording_replace(id self, SEL selector, objc::MTLRegion region, objc::NSUInteger level, const void* bytes,
                       objc::NSUInteger bytes_per_row) {
    g_replace_calls.push_back({region, level, bytes, bytes_per_row});
    // An IMP has to be called through its true signature, since the region is passed by value and
    // the argument layout depends on the types.
    reinterpret_cast<void (*)(id, SEL, objc::MTLRegion, objc::NSUInteger, const void*, objc::NSUInteger)>(
        g_replace_original)(self, selector, region, level, bytes, bytes_per_row);
}

TEST_F(ServerTest, SendFrameHandsTheRegionToTheTextureThenPublishesUprightAndCommits) {
    constexpr std::uint32_t kWidth = 5;
    constexpr std::uint32_t kHeight = 3;
    constexpr std::size_t kFrame = kWidth * kHeight * 4;
    // The frame takes 5 x 3 x 4 = 60 bytes, numbered 1 to 60, and 64 bytes of 0xEE follow. No
    // frame byte equals 0xEE (238), so a copy that ran too far would show in the comparisons.
    std::vector<std::uint8_t> data(kFrame + 64, 0xEE);
    std::iota(data.begin(), data.begin() + kFrame, std::uint8_t{1});

    auto result = Server::create("Pelmora", kWidth, kHeight);
    ASSERT_TRUE(result.has_value());
    // The vector is global and would otherwise keep calls from an earlier run in the same process.
    g_replace_calls.clear();
    MethodSwap swap("MTLTexture", "replaceRegion:mipmapLevel:withBytes:bytesPerRow:", objc::to_imp(&recording_replace));
    // Must be set before send_frame, because recording_replace calls through this pointer.
    g_replace_original = swap.original();

    Trace trace;
    result->send_frame(data);

    ASSERT_EQ(g_replace_calls.size(), 1u);
    const auto& call = g_replace_calls[0];
    EXPECT_EQ(call.region.origin.x, 0u);
    EXPECT_EQ(call.region.origin.y, 0u);
    EXPECT_EQ(call.region.origin.z, 0u);
    EXPECT_EQ(call.region.size.width, kWidth);
    EXPECT_EQ(call.region.size.height, kHeight);
    EXPECT_EQ(call.region.size.depth, 1u);
    EXPECT_EQ(call.level, 0u);
    // The same address, not merely equal bytes: the caller's buffer goes to the texture without a
    // copy in between.
    EXPECT_EQ(call.bytes, data.data());
    // Four bytes a pixel with no padding between rows: 5 x 4 = 20.
    EXPECT_EQ(call.bytes_per_row, kWidth * 4);

    EXPECT_THAT(
        trace.messages(),
        ElementsAre(
            "-MTLTexture replaceRegion:mipmapLevel:withBytes:bytesPerRow:", "-MTLCommandQueue commandBuffer",
            "-SyphonMetalServer publishFrameTexture:onCommandBuffer:imageRegion:flipped:", "-MTLCommandBuffer commit"));
    // Borrowed from the queue (1), held by the wrapper (2), done (1), released (0).
    EXPECT_THAT(trace.releases(), ElementsAre("MTLCommandBuffer 1", "MTLCommandBuffer 0"));

    auto log = server_class_.log();
    ASSERT_EQ(log.publishes.size(), 1u);
    const auto& publish = log.publishes[0];
    EXPECT_EQ(publish.texture, ServerInspector::texture_object(*result));
    EXPECT_EQ(publish.rect.origin.x, 0.0);
    EXPECT_EQ(publish.rect.origin.y, 0.0);
    EXPECT_EQ(publish.rect.size.width, 5.0);
    EXPECT_EQ(publish.rect.size.height, 3.0);
    EXPECT_EQ(publish.flipped, objc::YES);
    // Cut to the first 60 bytes, as the texture holds one frame and the 64 bytes after it must not
    // appear.
    const std::vector<std::uint8_t> frame(data.begin(), data.begin() + kFrame);
    EXPECT_EQ(publish.texture_bytes, frame);
    ASSERT_EQ(log.committed.size(), 1u);
    // Recorded when the work ran, so it also shows that the texture still held this frame at
    // commit and not only at publication.
    EXPECT_EQ(log.committed[0], frame);
}

TEST_F(ServerTest, RectangleIsTheProgramsFullSizeOnEveryCall) {
    auto result = Server::create("Pelmora", 1230, 1440);
    ASSERT_TRUE(result.has_value());
    // Starting from size_t keeps the whole product in that type: 1230 x 1440 x 4 = 7084800 bytes.
    std::vector<std::uint8_t> frame(std::size_t{1230} * 1440 * 4, 7);
    // Sent twice because a rectangle that was right only on the first call would pass a single
    // check.
    result->send_frame(frame);
    result->send_frame(frame);
    auto log = server_class_.log();
    ASSERT_EQ(log.publishes.size(), 2u);
    for (const auto& publish : log.publishes) {
        EXPECT_EQ(publish.rect.size.width, 1230.0);
        EXPECT_EQ(publish.rect.size.height, 1440.0);
        EXPECT_EQ(publish.flipped, objc::YES);
    }
}

TEST_F(ServerTest, NilCommandBufferPublishesNothingButTheTextureHoldsTheBytes) {
    auto result = Server::create("Pelmora", 2, 2);
    ASSERT_TRUE(result.has_value());
    // Stands for a queue that has no buffer to give. Declared after result, the swap is undone
    // before the Server is destroyed.
    MethodSwap swap("MTLCommandQueue", "commandBuffer", objc::to_imp(&returns_nil));
    std::vector<std::uint8_t> data(16);
    std::iota(data.begin(), data.end(), std::uint8_t{100});

    Trace trace;
    result->send_frame(data);
    // The texture is written before the buffer is asked for, so the list ends at commandBuffer: no
    // publish and no commit follow.
    EXPECT_THAT(trace.messages(), ElementsAre("-MTLTexture replaceRegion:mipmapLevel:withBytes:bytesPerRow:",
                                              "-MTLCommandQueue commandBuffer"));
    EXPECT_THAT(server_class_.log().publishes, IsEmpty());
    auto storage = metal::texture_storage(ServerInspector::texture_object(*result));
    ASSERT_TRUE(storage.has_value());
    // 2 x 2 x 4 = 16 bytes, numbered 100 to 115.
    EXPECT_EQ(std::vector<std::uint8_t>(storage->bytes, storage->bytes + 16), data);
}

// send_frame by the length of the buffer it is given: a short one is refused before anything
// is read and the earlier picture stays; otherwise exactly the first frame's bytes are
// published. Each buffer is allocated at exactly its length, so that AddressSanitizer sees
// any read past its end.
struct BufferLengthRow {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    long beyond_one_frame;  // bytes more (or, negative, fewer) than one frame
};

void PrintTo(const BufferLengthRow& row, std::ostream* out) { *out << row.name; }

// Inherits ServerTest for the registered recording class and adds only the row as a parameter.
class SendFrameByBufferLength : public ServerTest, public ::testing::WithParamInterface<BufferLengthRow> {};

TEST_P(SendFrameByBufferLength, PublishesExactlyOneFrameOrRefusesAShortBuffer) {
    const BufferLengthRow& row = GetParam();
    const std::size_t frame = std::size_t{row.width} * row.height * 4;
    // Added as signed numbers because the difference may be negative: a 4 x 4 frame is 64 bytes,
    // so -64 gives an empty buffer and -1 gives 63. A 7 x 9 frame is 252, and +1 gives 253.
    const std::size_t length = static_cast<std::size_t>(static_cast<long>(frame) + row.beyond_one_frame);
    auto result = Server::create("Pelmora", row.width, row.height);
    ASSERT_TRUE(result.has_value());
    const std::vector<std::uint8_t> earlier(frame, 0x11);
    // Gives the texture known contents and accounts for the first publish in the log, so a refused
    // buffer leaves the count at 1 and an accepted one makes it 2.
    result->send_frame(earlier);

    auto data = std::make_unique<std::uint8_t[]>(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Since 7 is odd, the values repeat only after 256 bytes. The longest buffer here has 253,
        // so all its bytes differ and a shifted or misplaced copy is noticed.
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // Started after the earlier frame, so an empty message list speaks for the second call alone.
    Trace trace;
    result->send_frame({data.get(), length});

    const auto log = server_class_.log();
    const auto storage = metal::texture_storage(ServerInspector::texture_object(*result));
    ASSERT_TRUE(storage.has_value());
    const std::vector<std::uint8_t> texture(storage->bytes, storage->bytes + frame);
    if (length < frame) {
        EXPECT_THAT(trace.messages(), IsEmpty()) << "a short buffer is not touched";
        EXPECT_EQ(log.publishes.size(), 1u);
        // Contents are compared as well as messages, so a partial write into the texture would be
        // caught.
        EXPECT_EQ(texture, earlier);
    } else {
        const std::vector<std::uint8_t> first_frame(data.get(), data.get() + frame);
        EXPECT_EQ(log.publishes.size(), 2u);
        ASSERT_EQ(log.committed.size(), 2u);
        // Index 0 is the earlier frame; index 1 belongs to the buffer under test.
        EXPECT_EQ(log.committed[1], first_frame);
        EXPECT_EQ(texture, first_frame);
    }
}

// The rows sit on both sides of the limit: 0 and 63 bytes of 64 are refused, while 252 and 253 of
// 252, and 124 of 60, are accepted and cut to one frame.
INSTANTIATE_TEST_SUITE_P(Table, SendFrameByBufferLength,
                         ::testing::Values(BufferLengthRow{"Empty", 4, 4, -64},
                                           BufferLengthRow{"OneByteShort", 4, 4, -1},
                                           BufferLengthRow{"ExactlyOneFrame", 7, 9, 0},
                                           BufferLengthRow{"OneByteLonger", 7, 9, 1},
                                           BufferLengthRow{"SixtyFourBytesLonger", 5, 3, 64}),
                         row_name<BufferLengthRow>);

}  // namespace
}  // namespace pelmora

// The stand-in runtime, Foundation string and Metal device: what the wrapper relies on.
#include "objc_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "foundation.hpp"
#include "metal.hpp"
#include "metal_storage.hpp"
#include "objc_classes.hpp"
#include "objc_test_support.hpp"

namespace pelmora::objc {
namespace {

using ::testing::ElementsAre;

// A declared message is sent with exactly its parameter types: anything else does not compile
// (checked here, at compile time, for the mistakes a call site can make).
static_assert(std::is_invocable_v<decltype(msg::setWidth), id, NSUInteger>);
// An int would normally convert to NSUInteger without a word. Because that is refused here, call
// sites spell the type out, as in NSUInteger{0}.
static_assert(!std::is_invocable_v<decltype(msg::setWidth), id, int>, "an int for an NSUInteger");
static_assert(!std::is_invocable_v<decltype(msg::setWidth), id, std::uint32_t>, "32 bits for a word");
static_assert(!std::is_invocable_v<decltype(msg::setWidth), id>, "an argument missing");
static_assert(!std::is_invocable_v<decltype(msg::setWidth), id, NSUInteger, NSUInteger>, "one too many");
// A const std::uint8_t* converts implicitly to const void* in plain C++, so this checks that the
// exact type is demanded. It is why the calls below cast their buffers with static_cast<const
// void*>.
static_assert(
    !std::is_invocable_v<decltype(msg::replaceRegion), id, MTLRegion, NSUInteger, const std::uint8_t*, NSUInteger>,
    "a pointer of another type");
static_assert(!std::is_invocable_v<decltype(msg::initWithBytes), id, const void*, NSUInteger, int>);
static_assert(std::is_same_v<std::invoke_result_t<decltype(msg::width), id>, NSUInteger>);
static_assert(std::is_same_v<std::invoke_result_t<decltype(msg::UTF8String), id>, const char*>);
// A method defined for a message must have the message's implementation type.
static_assert(std::is_same_v<decltype(msg::setWidth)::Implementation, void (*)(id, SEL, NSUInteger)>);

// Instance state of the test class. The methods below store the arguments they received here, so a
// test can compare what arrived with what was sent.
struct Probe final : Object {
    NSRect last_rect{};
    MTLRegion last_region{};
    BOOL last_flag = NO;
    double last_scalar = 0;
};

// Stores the arguments as received and returns a changed rectangle, so that the way in and the way
// out are checked separately. For {{0.5, 1.5}, {1230, 1440}} it returns {{1.5, 2.5}, {2460,
// 2880}}. The flag and the scalar follow the structure to show that arguments after it arrive
// intact too.
NSRect echo_rect(id self, SEL /*selector*/, NSRect rect, BOOL flag, double scalar) {
    auto* probe = &self_of<Probe>(self);
    probe->last_rect = rect;
    probe->last_flag = flag;
    probe->last_scalar = scalar;
    return {{rect.origin.x + 1, rect.origin.y + 1}, {rect.size.width * 2, rect.size.height * 2}};
}

// The region is stored before it is changed: with z = 3 and level 10, last_region keeps z = 3 and
// the caller gets 13.
MTLRegion echo_region(id self, SEL /*selector*/, MTLRegion region, NSUInteger level) {
    self_of<Probe>(self).last_region = region;
    region.origin.z += level;
    return region;
}

NSUInteger class_answer(id /*self*/, SEL /*selector*/) { return 42; }

// Registers the probe class before each test and unregisters it afterwards. Registration fails
// while the name is taken, so a test that unregisters the class itself must register it again and
// put the result in cls_.
class ProbeClass : public ::testing::Test {
protected:
    void SetUp() override {
        cls_ = objc_registerClass("PelmoraProbe", nil, &objc_createInstance<Probe>);
        ASSERT_NE(cls_, nil);
        class_replaceMethod(cls_, sel<"rect:flag:scalar:">(), to_imp(&echo_rect));
        class_replaceMethod(cls_, sel<"region:level:">(), to_imp(&echo_region));
        class_replaceClassMethod(cls_, sel<"answer">(), to_imp(&class_answer));
    }
    void TearDown() override { objc_unregisterClass(cls_); }
    Class cls_ = nil;
};

TEST(Selectors, SameTextSamePointer) {
    SEL a = sel_registerName("publishFrameTexture:onCommandBuffer:imageRegion:flipped:");
    // The std::string holds the text at another address than the literal above, so equal pointers
    // show that selectors are matched by their characters and not by where the text is stored.
    SEL b = sel_registerName(std::string("publishFrameTexture:onCommandBuffer:imageRegion:flipped:").c_str());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, sel_registerName("stop"));
    EXPECT_EQ((sel<"stop">()), sel_registerName("stop"));
    EXPECT_STREQ(sel_getName(a), "publishFrameTexture:onCommandBuffer:imageRegion:flipped:");
}

TEST_F(ProbeClass, ClassIsFoundByNameOnlyWhileRegistered) {
    EXPECT_EQ(objc_getClass("PelmoraProbe"), cls_);
    // A taken name gives nil and leaves the first class in place; cls_ is still the one that gets
    // unregistered below.
    EXPECT_EQ(objc_registerClass("PelmoraProbe", nil, nullptr), nil);  // no second definition
    objc_unregisterClass(cls_);
    EXPECT_EQ(objc_getClass("PelmoraProbe"), nil);
    cls_ = objc_registerClass("PelmoraProbe", nil, &objc_createInstance<Probe>);  // for TearDown
    EXPECT_EQ(objc_getClass("NoSuchClass"), nil);
}

TEST_F(ProbeClass, StructuresTravelByValueBothWays) {
    id probe = msg::new_(cls_);
    // The arguments are written with echo_rect's own parameter types, BOOL and double included,
    // because this call goes through msg_send directly and not through a declared message with a
    // fixed signature.
    NSRect back =
        msg_send<NSRect>(probe, sel<"rect:flag:scalar:">(), NSRect{{0.5, 1.5}, {1230.0, 1440.0}}, BOOL{YES}, 3.25);
    auto* state = &self_of<Probe>(probe);
    EXPECT_EQ(state->last_rect.origin.x, 0.5);
    EXPECT_EQ(state->last_rect.origin.y, 1.5);
    EXPECT_EQ(state->last_rect.size.width, 1230.0);
    EXPECT_EQ(state->last_rect.size.height, 1440.0);
    EXPECT_EQ(state->last_flag, YES);
    EXPECT_EQ(state->last_scalar, 3.25);
    EXPECT_EQ(back.origin.x, 1.5);
    EXPECT_EQ(back.size.height, 2880.0);

    MTLRegion region =
        msg_send<MTLRegion>(probe, sel<"region:level:">(), MTLRegion{{1, 2, 3}, {4, 5, 6}}, NSUInteger{10});
    EXPECT_EQ(state->last_region.origin.y, 2u);
    EXPECT_EQ(state->last_region.size.depth, 6u);
    EXPECT_EQ(region.origin.z, 13u);
    EXPECT_EQ(region.size.width, 4u);
    // Here the receiver is the class itself, so the method must have been installed with
    // class_replaceClassMethod; the two methods above were installed for instances.
    EXPECT_EQ(msg_send<NSUInteger>(cls_, sel<"answer">()), 42u);
    objc_release(probe);
}

TEST_F(ProbeClass, MessagesToNilYieldZero) {
    EXPECT_EQ(msg_send<id>(nil, sel<"anything">()), nil);
    // A structure result from nil is zeroed, not left undefined and not copied from the argument:
    // the width sent is 3 and the width returned is 0.
    NSRect rect = msg_send<NSRect>(nil, sel<"rect:flag:scalar:">(), NSRect{{1, 2}, {3, 4}}, BOOL{NO}, 1.0);
    EXPECT_EQ(rect.size.width, 0.0);
    msg_send<void>(nil, sel<"stop">());
}

TEST_F(ProbeClass, RetainCountsAndTheLastReleaseDestroys) {
    // Counts are compared with a baseline, since the live count covers the whole runtime and other
    // objects may exist when the test starts.
    const auto live = objc_liveObjectCount();
    id probe = msg::alloc(cls_);
    EXPECT_EQ(objc_liveObjectCount(), live + 1);
    EXPECT_EQ(objc_retainCount(probe), 1);
    EXPECT_EQ(objc_retain(probe), probe);
    EXPECT_EQ(objc_retainCount(probe), 2);
    objc_release(probe);
    EXPECT_EQ(objc_retainCount(probe), 1);
    EXPECT_EQ(objc_liveObjectCount(), live + 1);
    // The count goes 1, 2, 1 and now 0. The probe is gone after this call, so from here on the
    // test looks at the live count and no longer at the object.
    objc_release(probe);
    EXPECT_EQ(objc_liveObjectCount(), live);
    objc_release(nil);
    EXPECT_EQ(objc_retain(nil), nil);
}

TEST_F(ProbeClass, ReplacedMethodRunsAndTheOriginalComesBack) {
    id probe = msg::new_(cls_);
    // Replacing a method returns the implementation it had before, which is what makes the restore
    // below possible. The unary plus turns the captureless lambda into a plain function pointer
    // for to_imp.
    IMP original = class_replaceClassMethod(cls_, sel<"answer">(), to_imp(+[](id, SEL) -> NSUInteger { return 7; }));
    EXPECT_EQ(msg_send<NSUInteger>(cls_, sel<"answer">()), 7u);
    class_replaceClassMethod(cls_, sel<"answer">(), original);
    EXPECT_EQ(msg_send<NSUInteger>(cls_, sel<"answer">()), 42u);
    objc_release(probe);
}

TEST_F(ProbeClass, TraceSeesMessagesReleasesAndDeallocInOrder) {
    std::vector<std::string> seen;
    // The hook writes an event as its kind, class name, selector if there is one, and the count
    // afterwards. It refers to the local vector, so it has to be removed before this test returns.
    objc_setTraceHook([&seen](const TraceEvent& event) {
        std::string text =
            std::string(event.class_name) + (event.selector != nullptr ? std::string(" ") + event.selector : "");
        seen.push_back(std::to_string(static_cast<int>(event.kind)) + " " + text + " " +
                       std::to_string(event.count_after));
    });
    id probe = msg::alloc(cls_);
    objc_retain(probe);
    objc_release(probe);
    objc_release(probe);
    objc_setTraceHook({});
    // Kind 0 is a message, 1 a retain, 2 a release and 3 the deallocation. The alloc message is
    // reported with count 0, and the retain that follows takes the new object from 1 to 2. The
    // last release reports 0 before the deallocation is seen.
    EXPECT_THAT(seen, ElementsAre("0 PelmoraProbe alloc 0", "1 PelmoraProbe 2", "2 PelmoraProbe 1", "2 PelmoraProbe 0",
                                  "3 PelmoraProbe 0"));
}

TEST_F(ProbeClass, UnknownSelectorEndsTheProcess) {
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of continuing from a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    id probe = msg::new_(cls_);
    EXPECT_DEATH(msg_send<void>(probe, sel<"noSuchMessage">()), "does not recognise selector noSuchMessage");
    // The process that ended was the child; in this one the probe is still alive and has to be
    // released.
    objc_release(probe);
}

TEST(NSStringStandIn, KeepsUtf8BytesAndRefusesOthers) {
    const auto live = objc_liveObjectCount();
    const char text[] = "Pelmora \xC3\xB1";
    id string = msg::alloc(objc_getClass("NSString"));
    // The result replaces the allocated pointer because an initialiser may return nil, as the
    // second half of this test shows.
    string =
        msg::initWithBytes(string, static_cast<const void*>(text), NSUInteger{std::strlen(text)}, NSUTF8StringEncoding);
    ASSERT_NE(string, nil);
    EXPECT_STREQ(msg::UTF8String(string), text);
    // The length here is in UTF-8 bytes: the text has 9 characters, but the n with tilde takes two
    // bytes, so both sides are 10.
    EXPECT_EQ(msg::length(string), std::strlen(text));
    objc_release(string);

    // C3 opens a two-byte sequence, but 28 is not a continuation byte, so this is not valid UTF-8.
    const char bad[] = "\xC3\x28";
    id refused = msg::alloc(objc_getClass("NSString"));
    refused = msg::initWithBytes(refused, static_cast<const void*>(bad), NSUInteger{2}, NSUTF8StringEncoding);
    // After a refusal there is nothing for the caller to release; a release through the old
    // pointer would be one too many.
    EXPECT_EQ(refused, nil);
    EXPECT_EQ(objc_liveObjectCount(), live);  // the refused object was disposed of
}

// Returns a texture that the caller owns and must release, or nil when the device refuses the
// format or size. The descriptor is released in either case, so the texture must not need it after
// creation.
id make_texture(id device, NSUInteger format, NSUInteger width, NSUInteger height) {
    id descriptor = msg::new_(objc_getClass("MTLTextureDescriptor"));
    msg::setPixelFormat(descriptor, format);
    msg::setWidth(descriptor, width);
    msg::setHeight(descriptor, height);
    msg::setStorageMode(descriptor, MTLStorageModeShared);
    msg::setUsage(descriptor, MTLTextureUsageShaderRead);
    id texture = msg::newTextureWithDescriptor(device, descriptor);
    objc_release(descriptor);
    return texture;
}

TEST(MetalStandIn, DescriptorStartsWithMetalDefaults) {
    id descriptor = msg::new_(objc_getClass("MTLTextureDescriptor"));
    // These are fields that make_texture leaves unset, so its textures depend on these defaults.
    EXPECT_EQ(msg::textureType(descriptor), MTLTextureType2D);
    EXPECT_EQ(msg::mipmapLevelCount(descriptor), 1u);
    EXPECT_EQ(msg::sampleCount(descriptor), 1u);
    objc_release(descriptor);
}

TEST(MetalStandIn, DefaultDeviceCanBeSwitchedOff) {
    id device = MTLCreateSystemDefaultDevice();
    EXPECT_NE(device, nil);
    objc_release(device);
    // The switch is global state, not tied to a device. It has to be turned back on below, or
    // later tests would get nil from MTLCreateSystemDefaultDevice.
    metal::set_default_device_available(false);
    EXPECT_EQ(MTLCreateSystemDefaultDevice(), nil);
    metal::set_default_device_available(true);
}

TEST(MetalStandIn, TexturesAreRgba8WithinLimits) {
    id device = MTLCreateSystemDefaultDevice();
    id good = make_texture(device, MTLPixelFormatRGBA8Unorm, 1230, 1440);
    EXPECT_NE(good, nil);
    EXPECT_EQ(make_texture(device, 80, 4, 4), nil);                             // another format
    EXPECT_EQ(make_texture(device, MTLPixelFormatRGBA8Unorm, 0, 4), nil);       // empty
    EXPECT_EQ(make_texture(device, MTLPixelFormatRGBA8Unorm, 4, 100000), nil);  // too tall
    objc_release(good);
    objc_release(device);
}

TEST(MetalStandIn, ReplaceRegionCopiesRowsAndGetBytesReadsThemBack) {
    id device = MTLCreateSystemDefaultDevice();
    id texture = make_texture(device, MTLPixelFormatRGBA8Unorm, 4, 3);
    // A 2x2 patch at (1, 1) from a source with padded rows of 12 bytes.
    std::vector<std::uint8_t> source(24);
    // The source holds 1 to 24 in rows of 12 bytes. A patch row is 2 pixels, or 8 bytes, so 1 to 8
    // and 13 to 20 must be copied, while 9 to 12 and 21 to 24 are padding.
    std::iota(source.begin(), source.end(), std::uint8_t{1});
    msg::replaceRegion(texture, MTLRegion{{1, 1, 0}, {2, 2, 1}}, NSUInteger{0}, static_cast<const void*>(source.data()),
                       NSUInteger{12});
    // Filled with 0xFF so that the zeros expected around the patch must really have been read from
    // the texture.
    std::vector<std::uint8_t> all(48, 0xFF);
    msg::getBytes(texture, static_cast<void*>(all.data()), NSUInteger{16}, MTLRegion{{0, 0, 0}, {4, 3, 1}},
                  NSUInteger{0});
    std::vector<std::uint8_t> expected(48, 0);
    // Texture rows are 4 pixels, or 16 bytes. Pixel (1, 1) therefore starts at 16 + 4 = 20, and
    // the patch's second row at 32 + 4 = 36.
    std::copy_n(source.begin(), 8, expected.begin() + 16 + 4);
    std::copy_n(source.begin() + 12, 8, expected.begin() + 32 + 4);
    EXPECT_EQ(all, expected);

    // Outside the texture: refused, nothing written.
    msg::replaceRegion(texture, MTLRegion{{3, 0, 0}, {2, 1, 1}}, NSUInteger{0}, static_cast<const void*>(source.data()),
                       NSUInteger{8});
    // Looks at the texture's memory directly, without getBytes. The refused region ran from x = 3
    // for 2 pixels, which passes the width of 4, and not even its one fitting pixel was written.
    auto storage = metal::texture_storage(texture);
    ASSERT_TRUE(storage.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(storage->bytes, storage->bytes + 48), expected);
    objc_release(texture);
    objc_release(device);
}

TEST(MetalStandIn, CommandBufferRunsItsWorkInOrderAtCommitAndIsThenLetGo) {
    const auto live = objc_liveObjectCount();
    id device = MTLCreateSystemDefaultDevice();
    id queue = msg::newCommandQueue(device);
    id buffer = msg::commandBuffer(queue);
    EXPECT_EQ(objc_retainCount(buffer), 1);  // the queue's
    // Commit makes the queue drop its reference. Without this retain the buffer would be destroyed
    // there, and the checks after the commit would use a dead object.
    objc_retain(buffer);
    std::vector<int> ran;
    EXPECT_TRUE(metal::command_buffer_add_work(buffer, [&ran] { ran.push_back(1); }));
    EXPECT_TRUE(metal::command_buffer_add_work(buffer, [&ran] { ran.push_back(2); }));
    EXPECT_TRUE(ran.empty());
    msg::commit(buffer);
    EXPECT_THAT(ran, ElementsAre(1, 2));
    EXPECT_EQ(objc_retainCount(buffer), 1);  // the queue let go once it had run
    // Work is refused once the buffer has been committed, and the return value is how the caller
    // learns that it will not run.
    EXPECT_FALSE(metal::command_buffer_add_work(buffer, [] {}));
    objc_release(buffer);
    // A buffer never committed goes with its queue.
    msg::commandBuffer(queue);
    objc_release(queue);
    objc_release(device);
    // Back at the baseline: the queue, the device, the committed buffer and the one never
    // committed are all gone, although the test held no reference to the last.
    EXPECT_EQ(objc_liveObjectCount(), live);
}

}  // namespace
}  // namespace pelmora::objc

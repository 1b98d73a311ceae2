#include "foundation.hpp"
#include "foundation_objects.hpp"
#include "objc_classes.hpp"

#include <string_view>

#include "utf8.hpp"

namespace pelmora::objc {
namespace {

// Takes the bytes only when they are what the encoding says; otherwise the half-made object
// is disposed of and nil comes back, as an initialiser that fails does on the platform.
id init_with_bytes(id self, SEL /*selector*/, const void* bytes, NSUInteger length, NSUInteger encoding) {
    std::string_view text(static_cast<const char*>(bytes), length);
    if (encoding != NSUTF8StringEncoding || !utf8::is_valid(text)) {
        objc_release(self);
        return nil;
    }
    self_of<StringObject>(self).text.assign(text);
    return self;
}

const char* utf8_string(id self, SEL /*selector*/) { return self_of<StringObject>(self).text.c_str(); }

[[maybe_unused]] const Class kStringClass = [] {
    Class cls = objc_registerClass("NSString", nil, &objc_createInstance<StringObject>);
    define(msg::initWithBytes, cls, &init_with_bytes);
    define(msg::UTF8String, cls, &utf8_string);
    return cls;
}();

}  // namespace
}  // namespace pelmora::objc

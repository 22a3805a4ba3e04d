// Fuzz target: the conversion of native texts into Java strings (Arguments::MakeJavaString), run
// against a recording stand-in for the JVM's interface, so that no JVM is needed.
//
// Input: one byte that is the encoding (any value: those without a name of their own mean the
// platform encoding), one byte whose low two bits are how many bytes follow the text in memory
// before its NUL (the conversion reads `length` bytes, not up to the NUL), then the text. For the
// modified UTF-8 encodings the text's NULs are dropped: those texts come from C strings.
//
// Checked, against a decoder written from the Unicode table of well-formed UTF-8:
// - modified UTF-8 (0 and 2): the JVM's modified UTF-8 constructor gets exactly the `length`
//   bytes;
// - UTF-8 (1): well-formed text becomes the string of its UTF-16 units, made here; other text goes
//   as a byte array of exactly its bytes to the JDK's String(byte[], UTF_8) constructor;
// - the platform encoding (3 and every other value): a byte array of exactly the bytes goes to the
//   launcher helper's makePlatformString(true, bytes).
// In every case the result is the string the interface made, no other interface function is
// called, and every other local reference made on the way is deleted again.
#include <jni.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "zuraradi/java/launcher/arguments.h"

namespace {

namespace launcher = zuraradi_java_launcher::internal;

constexpr size_t kJavaStringFuzzMaxTextBytes = 512;
constexpr char kTrailingByte = 'Z';

// One reference the stand-in handed out: a class, a method, a field, an array or a string.
struct FakeObject {
  std::string kind;  // "class", "method", "field", "bytes", "string", "charset"
  std::string name;  // class name, method or field name and signature
  std::string bytes;           // byte arrays; the modified UTF-8 strings' bytes
  std::vector<jchar> units;    // the strings made from UTF-16 units
  const FakeObject* a = nullptr;  // constructed strings: the class, the constructor
  const FakeObject* b = nullptr;
  const FakeObject* c = nullptr;  // the byte array
  const FakeObject* d = nullptr;  // the charset
  bool flag = false;              // makePlatformString's first argument
  bool local = false;   // a local reference the caller must delete
  bool deleted = false;
};

// The stand-in's record of one conversion.
struct FakeJvm {
  std::deque<FakeObject> objects;
  std::vector<std::string> calls;  // the interface functions called, in order
  std::string unexpected;          // a call the stand-in does not answer, or a bad argument

  FakeObject* Make(std::string kind, std::string name, bool local) {
    objects.push_back(FakeObject{});
    FakeObject& object = objects.back();
    object.kind = std::move(kind);
    object.name = std::move(name);
    object.local = local;
    return &object;
  }
  FakeObject* Find(const void* handle) {
    for (FakeObject& object : objects) {
      if (&object == handle) return &object;
    }
    if (unexpected.empty()) unexpected = "a reference the stand-in never handed out";
    return nullptr;
  }
};

FakeJvm* fake = nullptr;

template <typename T>
T Handle(FakeObject* object) {
  return reinterpret_cast<T>(object);
}

jstring FakeNewStringUTF(JNIEnv*, const char* utf) {
  fake->calls.push_back("NewStringUTF");
  FakeObject* s = fake->Make("string", "", true);
  s->bytes = utf;
  return Handle<jstring>(s);
}

jstring FakeNewString(JNIEnv*, const jchar* units, jsize length) {
  fake->calls.push_back("NewString");
  FakeObject* s = fake->Make("string", "", true);
  if (length < 0) fake->unexpected = "NewString with a negative length";
  if (length > 0) s->units.assign(units, units + length);
  return Handle<jstring>(s);
}

jboolean FakeExceptionCheck(JNIEnv*) { return JNI_FALSE; }

jclass FakeFindClass(JNIEnv*, const char* name) {
  fake->calls.push_back(std::string("FindClass ") + name);
  return Handle<jclass>(fake->Make("class", name, true));
}

jmethodID FakeGetMethodID(JNIEnv*, jclass clazz, const char* name, const char* signature) {
  const FakeObject* owner = fake->Find(clazz);
  const std::string text =
      (owner != nullptr ? owner->name : "?") + "." + name + " " + signature;
  fake->calls.push_back("GetMethodID " + text);
  return Handle<jmethodID>(fake->Make("method", text, false));
}

jmethodID FakeGetStaticMethodID(JNIEnv*, jclass clazz, const char* name, const char* signature) {
  const FakeObject* owner = fake->Find(clazz);
  const std::string text =
      (owner != nullptr ? owner->name : "?") + "." + name + " " + signature;
  fake->calls.push_back("GetStaticMethodID " + text);
  return Handle<jmethodID>(fake->Make("method", text, false));
}

jfieldID FakeGetStaticFieldID(JNIEnv*, jclass clazz, const char* name, const char* signature) {
  const FakeObject* owner = fake->Find(clazz);
  const std::string text =
      (owner != nullptr ? owner->name : "?") + "." + name + " " + signature;
  fake->calls.push_back("GetStaticFieldID " + text);
  return Handle<jfieldID>(fake->Make("field", text, false));
}

jobject FakeGetStaticObjectField(JNIEnv*, jclass, jfieldID field) {
  const FakeObject* f = fake->Find(field);
  fake->calls.push_back("GetStaticObjectField " + (f != nullptr ? f->name : "?"));
  return Handle<jobject>(fake->Make("charset", f != nullptr ? f->name : "?", true));
}

jbyteArray FakeNewByteArray(JNIEnv*, jsize length) {
  fake->calls.push_back("NewByteArray");
  FakeObject* array = fake->Make("bytes", "", true);
  if (length < 0) {
    fake->unexpected = "NewByteArray with a negative length";
  } else {
    array->bytes.assign(static_cast<size_t>(length), '\0');
  }
  return Handle<jbyteArray>(array);
}

void FakeSetByteArrayRegion(JNIEnv*, jbyteArray handle, jsize start, jsize length,
                            const jbyte* bytes) {
  fake->calls.push_back("SetByteArrayRegion");
  FakeObject* array = fake->Find(handle);
  if (array == nullptr) return;
  if (start < 0 || length < 0 || static_cast<size_t>(start) + length > array->bytes.size()) {
    fake->unexpected = "SetByteArrayRegion past the array";
    return;
  }
  if (length > 0) memcpy(array->bytes.data() + start, bytes, static_cast<size_t>(length));
}

jobject FakeNewObjectV(JNIEnv*, jclass clazz, jmethodID constructor, va_list args) {
  fake->calls.push_back("NewObjectV");
  FakeObject* s = fake->Make("string", "", true);
  s->a = fake->Find(clazz);
  s->b = fake->Find(constructor);
  // The constructor String(byte[], Charset).
  s->c = fake->Find(va_arg(args, jobject));
  s->d = fake->Find(va_arg(args, jobject));
  return Handle<jobject>(s);
}

jobject FakeCallStaticObjectMethodV(JNIEnv*, jclass clazz, jmethodID method, va_list args) {
  fake->calls.push_back("CallStaticObjectMethodV");
  FakeObject* s = fake->Make("string", "", true);
  s->a = fake->Find(clazz);
  s->b = fake->Find(method);
  // makePlatformString(boolean, byte[]): the boolean comes promoted to int.
  s->flag = va_arg(args, int) != 0;
  s->c = fake->Find(va_arg(args, jobject));
  return Handle<jobject>(s);
}

void FakeDeleteLocalRef(JNIEnv*, jobject ref) {
  FakeObject* object = fake->Find(ref);
  if (object == nullptr) return;
  if (!object->local || object->deleted) {
    fake->unexpected = "DeleteLocalRef of a reference that is no live local one";
  }
  object->deleted = true;
}

JNINativeInterface_ MakeFakeInterface() {
  JNINativeInterface_ table;
  memset(&table, 0, sizeof(table));
  table.NewStringUTF = FakeNewStringUTF;
  table.NewString = FakeNewString;
  table.ExceptionCheck = FakeExceptionCheck;
  table.FindClass = FakeFindClass;
  table.GetMethodID = FakeGetMethodID;
  table.GetStaticMethodID = FakeGetStaticMethodID;
  table.GetStaticFieldID = FakeGetStaticFieldID;
  table.GetStaticObjectField = FakeGetStaticObjectField;
  table.NewByteArray = FakeNewByteArray;
  table.SetByteArrayRegion = FakeSetByteArrayRegion;
  table.NewObjectV = FakeNewObjectV;
  table.CallStaticObjectMethodV = FakeCallStaticObjectMethodV;
  table.DeleteLocalRef = FakeDeleteLocalRef;
  return table;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 when
// the text does not start with one.
size_t WellFormedSequence(std::string_view text, uint32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  // The lead bytes, and the range their first continuation byte must lie in.
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (b0 == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  uint32_t value = b0 & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  *code_point = value;
  return length;
}

// The UTF-16 units of well-formed UTF-8 `text`; false when it is not well-formed.
bool ReferenceUtf16(std::string_view text, std::vector<jchar>* units) {
  units->clear();
  while (!text.empty()) {
    uint32_t code_point = 0;
    const size_t length = WellFormedSequence(text, &code_point);
    if (length == 0) return false;
    text.remove_prefix(length);
    if (code_point < 0x10000) {
      units->push_back(static_cast<jchar>(code_point));
    } else {
      code_point -= 0x10000;
      units->push_back(static_cast<jchar>(0xD800 + (code_point >> 10)));
      units->push_back(static_cast<jchar>(0xDC00 + (code_point & 0x3FF)));
    }
  }
  return true;
}

std::string ShowCalls(const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& call : calls) out += "\n  " + call;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > kJavaStringFuzzMaxTextBytes) return 0;
  const int32_t encoding_value = data[0];
  const size_t trailing = data[1] & 3;
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool modified = encoding_value == launcher::kEncodingModifiedUtf8 ||
                        encoding_value == launcher::kEncodingModifiedUtf8Too;
  const bool utf8 = encoding_value == launcher::kEncodingUtf8;
  if (modified) text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  // The text, then bytes that are not part of it, then the NUL.
  const std::string memory = text + std::string(trailing, kTrailingByte);
  const std::string shown = "encoding " + std::to_string(encoding_value) + " text \"" +
                            core::CHexEscape(text) + "\" followed by " +
                            std::to_string(trailing) + " more bytes";

  static const JNINativeInterface_ table = MakeFakeInterface();
  JNIEnv env;
  env.functions = &table;
  FakeJvm jvm;
  fake = &jvm;
  const jstring result = launcher::Arguments::MakeJavaString(
      &env, memory.c_str(), text.size(), static_cast<launcher::ArgumentEncoding>(encoding_value));
  fake = nullptr;

  CHECK(jvm.unexpected.empty()) << shown << ": " << jvm.unexpected << ShowCalls(jvm.calls);
  const FakeObject* made = nullptr;
  for (const FakeObject& object : jvm.objects) {
    if (&object == reinterpret_cast<const void*>(result)) made = &object;
  }
  CHECK(made != nullptr && made->kind == "string") << shown << ": the result is no string made"
                                                   << ShowCalls(jvm.calls);
  CHECK(!made->deleted) << shown << ": the result was deleted";
  for (const FakeObject& object : jvm.objects) {
    CHECK(&object == made || !object.local || object.deleted)
        << shown << ": a local " << object.kind << " " << object.name << " is left"
        << ShowCalls(jvm.calls);
  }

  std::vector<jchar> units;
  if (modified) {
    CHECK(jvm.calls == std::vector<std::string>{"NewStringUTF"}) << shown << ShowCalls(jvm.calls);
    CHECK(made->bytes == text) << shown << ": the JVM got \"" << core::CHexEscape(made->bytes)
                               << "\"";
  } else if (utf8 && ReferenceUtf16(text, &units)) {
    CHECK(jvm.calls == std::vector<std::string>{"NewString"}) << shown << ShowCalls(jvm.calls);
    CHECK(made->units == units) << shown << ": " << made->units.size() << " units, the reference "
                                << units.size();
  } else if (utf8) {
    CHECK(made->a != nullptr && made->a->name == "java/lang/String") << shown
                                                                     << ShowCalls(jvm.calls);
    CHECK(made->b != nullptr &&
          made->b->name == "java/lang/String.<init> ([BLjava/nio/charset/Charset;)V")
        << shown << ShowCalls(jvm.calls);
    CHECK(made->c != nullptr && made->c->kind == "bytes" && made->c->bytes == text)
        << shown << ": the decoder got other bytes" << ShowCalls(jvm.calls);
    CHECK(made->d != nullptr && made->d->kind == "charset" &&
          made->d->name == "java/nio/charset/StandardCharsets.UTF_8 Ljava/nio/charset/Charset;")
        << shown << ShowCalls(jvm.calls);
  } else {
    CHECK(jvm.calls.back() == "CallStaticObjectMethodV") << shown << ShowCalls(jvm.calls);
    CHECK(made->a != nullptr && made->a->name == "sun/launcher/LauncherHelper")
        << shown << ShowCalls(jvm.calls);
    CHECK(made->b != nullptr && made->b->name ==
                                    "sun/launcher/LauncherHelper.makePlatformString "
                                    "(Z[B)Ljava/lang/String;")
        << shown << ShowCalls(jvm.calls);
    CHECK(made->flag) << shown << ": makePlatformString(false, ...)";
    CHECK(made->c != nullptr && made->c->kind == "bytes" && made->c->bytes == text)
        << shown << ": the helper got other bytes" << ShowCalls(jvm.calls);
  }
  return 0;
}

#include "service/flow/js/convert.h"
#include "service/flow/js/literal.h"

#include <cmath>
#include <vector>

namespace service::flow::js::internal {
namespace {

constexpr int kMaxDepth = json::kMaxDepth;
// Rough bytes of one JSON node, charged against the budget besides its text.
constexpr size_t kNodeBytes = 64;

// Bytes `text` takes once written as a JSON string, quotes and escapes included (a control
// character, "<", ">" and "&" take six bytes each).
size_t WrittenBytes(std::string_view text) {
  size_t bytes = 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      bytes += 2;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      bytes += 6;
    } else {
      bytes += 1;
    }
  }
  return bytes;
}

struct Failed {
  ConvertFailure why;
};

class Converter {
 public:
  Converter(v8::Local<v8::Context> context, size_t budget)
      : context_(context), isolate_(context->GetIsolate()), budget_(budget) {}

  json::Value Convert(v8::Local<v8::Value> value, int depth) {
    Charge(kNodeBytes);
    if (value->IsUndefined() || value->IsNull() || value->IsFunction() || value->IsSymbol()) {
      return nullptr;
    }
    if (value->IsBoolean()) return value->IsTrue();
    if (value->IsNumber()) return Number(value.As<v8::Number>()->Value());
    if (value->IsBigInt()) {
      bool lossless = false;
      int64_t n = value.As<v8::BigInt>()->Int64Value(&lossless);
      if (lossless) return n;
      return Text(Check(value->ToString(context_)));
    }
    if (value->IsString()) return Text(value.As<v8::String>());
    if (!value->IsObject()) return nullptr;
    if (value->IsRegExp()) return Text(Check(value->ToString(context_)));
    auto object = value.As<v8::Object>();
    if (depth >= kMaxDepth) TooDeep();
    for (auto& open : open_) {
      if (open->StrictEquals(object)) return nullptr;
    }
    v8::Local<v8::Value> to_json = Check(object->Get(context_, Name("toJSON")));
    if (to_json->IsFunction()) {
      v8::Local<v8::Value> key = v8::String::Empty(isolate_);
      v8::Local<v8::Value> replaced =
          Check(to_json.As<v8::Function>()->Call(context_, object, 1, &key));
      open_.push_back(object);
      json::Value result = Convert(replaced, depth + 1);
      open_.pop_back();
      return result;
    }
    // Number, String, Boolean and BigInt objects give their primitive values, as JSON.stringify
    // has them.
    if (value->IsNumberObject()) return Number(Check(value->ToNumber(context_))->Value());
    if (value->IsStringObject()) return Text(Check(value->ToString(context_)));
    if (value->IsBooleanObject()) return value.As<v8::BooleanObject>()->ValueOf();
    if (value->IsBigIntObject()) return Convert(value.As<v8::BigIntObject>()->ValueOf(), depth);
    open_.push_back(object);
    json::Value result =
        object->IsArray() ? Array(object.As<v8::Array>(), depth) : Members(object, depth);
    open_.pop_back();
    return result;
  }

 private:
  json::Value Number(double n) { return JsonNumber(n); }

  // A text is charged as it will be written: escapes can make it twice its UTF-8 size. The UTF-8
  // size's bound is charged first, so that no text past the budget is ever copied out.
  json::Value Text(v8::Local<v8::String> text) {
    const size_t bound = static_cast<size_t>(text->Length()) * 3;
    Charge(bound);
    std::string utf8 = Utf8(isolate_, text);
    const size_t written = WrittenBytes(utf8);
    if (written > bound) Charge(written - bound);
    return utf8;
  }

  json::Value Array(v8::Local<v8::Array> array, int depth) {
    json::Value out = json::Value::array();
    uint32_t length = array->Length();
    for (uint32_t i = 0; i < length; ++i) {
      out.push_back(Convert(Check(array->Get(context_, i)), depth + 1));
    }
    return out;
  }

  json::Value Members(v8::Local<v8::Object> object, int depth) {
    json::Value out = json::Value::object();
    v8::Local<v8::Array> names = Check(object->GetOwnPropertyNames(
        context_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
        v8::KeyConversionMode::kConvertToString));
    uint32_t count = names->Length();
    for (uint32_t i = 0; i < count; ++i) {
      v8::Local<v8::Value> name = Check(names->Get(context_, i));
      v8::Local<v8::String> key = Check(name->ToString(context_));
      std::string member = Utf8(isolate_, key);
      Charge(WrittenBytes(member));
      out[member] = Convert(Check(object->Get(context_, name)), depth + 1);
    }
    return out;
  }

  template <class T>
  v8::Local<T> Check(v8::MaybeLocal<T> maybe) {
    v8::Local<T> local;
    if (!maybe.ToLocal(&local)) throw Failed{ConvertFailure::kException};
    return local;
  }

  // Nesting beyond the limit stops the conversion as a script error would (JSON.stringify throws
  // on what it cannot write), with the reason in the error's text.
  [[noreturn]] void TooDeep() {
    isolate_->ThrowException(v8::Exception::RangeError(
        v8::String::NewFromUtf8(
            isolate_,
            ("result nested deeper than " + std::to_string(kMaxDepth) + " levels").c_str())
            .ToLocalChecked()));
    throw Failed{ConvertFailure::kException};
  }

  void Charge(size_t bytes) {
    used_ += bytes;
    if (used_ > budget_) throw Failed{ConvertFailure::kTooLarge};
  }

  v8::Local<v8::String> Name(const char* name) {
    return v8::String::NewFromUtf8(isolate_, name).ToLocalChecked();
  }

  v8::Local<v8::Context> context_;
  v8::Isolate* isolate_;
  size_t budget_;
  size_t used_ = 0;
  std::vector<v8::Local<v8::Object>> open_;
};

}  // namespace

Converted ToJson(v8::Local<v8::Context> context, v8::Local<v8::Value> value, size_t budget_bytes) {
  Converter converter(context, budget_bytes);
  try {
    return {converter.Convert(value, 0), std::nullopt};
  } catch (const Failed& failed) {
    return {nullptr, failed.why};
  }
}

std::string Utf8(v8::Isolate* isolate, v8::Local<v8::String> text) {
  std::string out(static_cast<size_t>(text->Utf8Length(isolate)), '\0');
  text->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                  v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

}  // namespace service::flow::js::internal

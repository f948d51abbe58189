// The CommonJS `require` of settings scripts. Internal to service/flow/js.
//
// Modules are read only from the modules directory: a name resolves to a file inside it (as
// given, or with ".js"/".json" appended, or a directory's "index.js"), relative names against the
// requiring module's directory; any path whose real location leaves the directory is refused.
// JavaScript modules run wrapped as function (exports, require, module, __filename, __dirname);
// ".json" files are parsed. Modules are cached for one evaluation only: the Modules object lives
// as long as the evaluation's context and is used by that evaluation's thread alone.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <v8.h>

namespace service::flow::js::internal {

class Modules {
 public:
  // `root` empty: every require throws.
  explicit Modules(std::filesystem::path root);
  ~Modules();

  // Sets the global `require` of `context`.
  void Install(v8::Local<v8::Context> context);

 private:
  struct Scope;
  static void Require(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::Local<v8::Function> NewRequire(v8::Local<v8::Context> context,
                                     const std::filesystem::path& dir);
  v8::MaybeLocal<v8::Value> Load(v8::Local<v8::Context> context, const std::filesystem::path& dir,
                                 const std::string& name);

  std::filesystem::path root_;
  std::vector<std::unique_ptr<Scope>> scopes_;
  std::map<std::string, v8::Global<v8::Object>> cache_;
};

}  // namespace service::flow::js::internal

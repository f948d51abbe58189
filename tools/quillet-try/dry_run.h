// One history step, dry: the settings resolved against the variables exactly as the worker
// resolves them, then the history handler's request and reshaping, without any workflow engine.
#pragma once

#include <string>
#include <vector>
#include "internal/app/bll/history_handler.h"

#include "service/api/client.h"

namespace tools::quillet_try {

namespace json = service::json;

// One settings string evaluated as a script (after its variables were substituted) and how it was
// answered: "literal" (a lone literal, no interpreter), "reused" (the long-lived context kept for
// scripts that change nothing: the cheap path) or "fresh" (a context made for it).
struct Evaluation {
  std::string Script;
  std::string Path;
};

struct DryRun {
  json::Value Settings;                 // the resolved settings
  json::Value Result;                   // the object the step would store under its element id
  std::vector<std::string> Warnings;    // settings strings that changed form (form_changes.h)
  std::vector<Evaluation> Evaluations;  // in the order they ran
};

// Errors are worded as the worker would fail the job ("未找到项目ID", "变量替换错误: …",
// "处理结果错误: …").
service::errors::Result<DryRun> Try(const json::Value& settings, const json::Value& variables,
                                    service::api::Client& apiClient,
                                    const app::bll::HistoryQuery& post);

}  // namespace tools::quillet_try

// The resource family of the API client, described once.
//
// Most resources answer the same six operations (shown on users):
//   FindUserQuery(headers, query, result)          GET    core/user?query=<JSON>
//   FindUserById(headers, id, result)              GET    core/user/<id>
//   SaveUser(headers, data, result)                POST   core/user
//   DelUserById(headers, id, result)               DELETE core/user/<id>
//   UpdateUserById(headers, id, data, result)      PATCH  core/user/<id>
//   ReplaceUserById(headers, id, data, result)     PUT    core/user/<id>
// A resource row names its base path, the path under which FindById reads, and its shape, the
// list of operations it has. The interface declares and the implementation defines every member
// from this table; only the warning and ext-table families, whose arguments differ, are spelled
// out (in client.h).
#pragma once

// X(Name, base path, FindById path, shape)
#define QUILLET_API_RESOURCES(X)                                        \
  X(User, "core/user", "core/user", Full)                               \
  X(Model, "core/model", "core/model", Full)                            \
  X(Node, "core/node", "core/node/_id", Full)                           \
  X(Setting, "core/setting", "core/setting", WholeCollectionWrites)     \
  X(SystemVariable, "core/systemVariable", "core/systemVariable", Full) \
  X(Log, "core/log", "core/log", Full)                                  \
  X(Department, "core/department", "core/department", ReadOnly)         \
  X(Event, "event/event", "event/event", Full)                          \
  X(Handler, "event/eventHandler", "event/eventHandler", Full)          \
  X(Gateway, "gateway/gateway", "gateway/gateway", Full)                \
  X(Flow, "flow/flow", "flow/flow", Full)                               \
  X(FlowTask, "flow/flowTask", "flow/flowTask", WithoutFindById)        \
  X(Table, "ext/table", "ext/table", Full)

// Shapes: which operations a resource has. OP(kind, Name, END).
#define QUILLET_API_SHAPE_Full(OP, Name, END) \
  OP(Query, Name, END)                        \
  OP(ById, Name, END)                         \
  OP(Save, Name, END)                         \
  OP(Del, Name, END)                          \
  OP(Update, Name, END)                       \
  OP(Replace, Name, END)
// Update and replace address the whole collection (no id).
#define QUILLET_API_SHAPE_WholeCollectionWrites(OP, Name, END) \
  OP(Query, Name, END)                                         \
  OP(ById, Name, END)                                          \
  OP(Save, Name, END)                                          \
  OP(Del, Name, END)                                           \
  OP(UpdateAll, Name, END)                                     \
  OP(ReplaceAll, Name, END)
// The lookup by id reports the status as well and is declared on its own.
#define QUILLET_API_SHAPE_WithoutFindById(OP, Name, END) \
  OP(Query, Name, END)                                   \
  OP(Save, Name, END)                                    \
  OP(Del, Name, END)                                     \
  OP(Update, Name, END)                                  \
  OP(Replace, Name, END)
#define QUILLET_API_SHAPE_ReadOnly(OP, Name, END) OP(ById, Name, END)

// Signatures by kind; END(kind, Name) closes the declaration (pure, or override with a body).
#define QUILLET_API_SIG(kind, Name, END) QUILLET_API_SIG_##kind(Name, END)
#define QUILLET_API_SIG_Query(Name, END)                                             \
  virtual Result<void> Find##Name##Query(Headers& headers, const json::Value& query, \
                                         json::Value& result) END(Query, Name)
#define QUILLET_API_SIG_ById(Name, END)                                          \
  virtual Result<void> Find##Name##ById(Headers& headers, const std::string& id, \
                                        json::Value& result) END(ById, Name)
#define QUILLET_API_SIG_Save(Name, END)                                                           \
  virtual Result<void> Save##Name(Headers& headers, const json::Value& data, json::Value& result) \
      END(Save, Name)
#define QUILLET_API_SIG_Del(Name, END)                                          \
  virtual Result<void> Del##Name##ById(Headers& headers, const std::string& id, \
                                       json::Value& result) END(Del, Name)
#define QUILLET_API_SIG_Update(Name, END)                                               \
  virtual Result<void> Update##Name##ById(Headers& headers, const std::string& id,      \
                                          const json::Value& data, json::Value& result) \
      END(Update, Name)
#define QUILLET_API_SIG_Replace(Name, END)                                               \
  virtual Result<void> Replace##Name##ById(Headers& headers, const std::string& id,      \
                                           const json::Value& data, json::Value& result) \
      END(Replace, Name)
#define QUILLET_API_SIG_UpdateAll(Name, END)                                         \
  virtual Result<void> Update##Name##ById(Headers& headers, const json::Value& data, \
                                          json::Value& result) END(UpdateAll, Name)
#define QUILLET_API_SIG_ReplaceAll(Name, END)                                         \
  virtual Result<void> Replace##Name##ById(Headers& headers, const json::Value& data, \
                                           json::Value& result) END(ReplaceAll, Name)

#define QUILLET_API_PURE(kind, Name) = 0;
#define QUILLET_API_DECLARE_RESOURCE(Name, base, read_path, shape) \
  QUILLET_API_SHAPE_##shape(QUILLET_API_SIG, Name, QUILLET_API_PURE)

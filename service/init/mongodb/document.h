// Store documents: JSON trees whose objects keep their members in the order written.
//
// The store gives that order meaning (the keys of a sort apply in order; a sub-document equals
// another only with the same members in the same order), so queries, pipelines and documents
// travel to the store as the caller wrote them, and documents read keep the store's order.
// Text in the platform's query form is read with json::UnmarshalOrdered; json::Marshal of a
// document still writes its members in ascending key order.
#pragma once

#include "service/util/json/json.h"

namespace service::mongodb {

using Document = json::OrderedValue;

}  // namespace service::mongodb

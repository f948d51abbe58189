// Identifier conversions between the platform's API form of a document (identifier under "id")
// and its store form (identifier under "_id").
//
// Both change the tree they are given, at every depth, and return it: the store form holds every
// identifier, nested references included, under "_id" (queries address a reference as
// "<name>._id"), and the API form under "id". ConvertKeyID is the inverse of
// ConvertKeyUnderlineID, so a document read and saved back keeps its stored shape.
// A tree must not be converted while another thread reads it.
#pragma once

#include "service/errors/errors.h"
#include "service/init/mongodb/document.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// Store form to API form: every "_id" key becomes "id" (its value wins over an existing "id"),
// in the place "_id" had. Error: json::TooDeep() for a tree nested deeper than json::kMaxDepth
// (the tree is then left partly converted).
errors::Result<void> ConvertKeyUnderlineID(Document& data);

// API form to store form: every "id" key becomes "_id" (its value wins over an existing "_id").
errors::Result<void> ConvertKeyID(Document& data);

}  // namespace service::mongodb

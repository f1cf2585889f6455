#pragma once
// The object class of an index: resolving what the user names ("VectorA", a
// ProgID, a braced class identifier, a metric), the dimension of its rows,
// and "ObjectClass.txt", which records the class in the index directory (the
// braced identifier on the first line, the name the user gave on the
// second) because the engine's own files do not.
#include <string>

#include "platform/Guid.h"
#include "platform/Status.h"

namespace simdex::api {

struct ObjectClass {
  static constexpr const char* kClassFile = "ObjectClass.txt";

  GUID clsid{};
  std::string name;  // as the user named it, or the braced identifier
  int dim = 0;       // doubles per object

  // "VectorA", "VectorB", a ProgID or a braced identifier; NotFound names
  // the text when nothing is registered under it.
  static Status Resolve(const std::string& text, ObjectClass* out);
  // The class recorded in dir.
  static Status Read(const std::string& dir, ObjectClass* out);
  Status Write(const std::string& dir) const;
  // The braced class identifier.
  std::string Id() const;

 private:
  // Fills dim from an object of the class: its byte form must be whole
  // doubles.
  Status MeasureDimension();
};

}  // namespace simdex::api

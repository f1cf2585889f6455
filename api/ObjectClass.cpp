#include "api/ObjectClass.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "m_trees/MetricTree.h"
#include "platform/Activation.h"
#include "platform/ComPtr.h"
#include "platform/IMTobject.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/WholeFile.h"

namespace simdex::api {
namespace {

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string RegistryName() {
  std::string path;
  if (!Registry::DefaultPath(&path).ok()) return "the registry";
  return path;
}

std::string Detail(HRESULT hr) { return LastErrorText().empty() ? Hex(hr) : LastErrorText(); }

}  // namespace

Status ObjectClass::Resolve(const std::string& text, ObjectClass* out) {
  ObjectClass c;
  c.name = text;
  if (auto braced = ParseGuid(text)) {
    c.clsid = *braced;
  } else {
    std::string progid = text;
    if (text == "VectorA") progid = "VectorA.VectorAObject";
    if (text == "VectorB") progid = "VectorB.VectorBObject";
    const HRESULT hr = CLSIDFromProgID(progid.c_str(), &c.clsid);
    if (hr == CO_E_CLASSSTRING) {
      return Status::NotFound("no class '" + text + "' in " + RegistryName() +
                              ": run `simdex register`, or give a registered ProgID or a "
                              "braced class identifier");
    }
    if (FAILED(hr)) return Status::NotFound("cannot look up class '" + text + "': " + Detail(hr));
  }
  SIMDEX_RETURN_IF_ERROR(c.MeasureDimension());
  *out = std::move(c);
  return Status::OK();
}

Status ObjectClass::MeasureDimension() {
  ComPtr<IMTobject> object;
  HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, object.PutVoid());
  if (hr == REGDB_E_CLASSNOTREG) {
    return Status::NotFound("class " + name + " is not registered in " + RegistryName() +
                            ": run `simdex register`");
  }
  if (FAILED(hr)) {
    return Status::NotSupported("cannot create an object of class " + name + ": " + Detail(hr));
  }
  int size = 0;
  hr = object->compressedSize(&size);
  if (FAILED(hr)) return Status::NotSupported("class " + name + ": compressedSize failed");
  if (size <= 0 || size % 8 != 0) {
    return Status::NotSupported("objects of class " + name + " have a byte form of " +
                                std::to_string(size) +
                                " bytes, not a whole number of doubles: only vector classes "
                                "take rows of numbers");
  }
  dim = size / 8;
  return Status::OK();
}

Status ObjectClass::Read(const std::string& dir, ObjectClass* out) {
  const std::string file = MetricTree::FileIn(dir, kClassFile);
  std::ifstream in(file);
  if (!in) {
    return Status::NotFound(dir + " does not say which object class its index holds (no " +
                            kClassFile + "): name the class when opening it");
  }
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  auto strip = [](std::string* s) {
    while (!s->empty() && (s->back() == '\r' || s->back() == ' ')) s->pop_back();
  };
  strip(&first);
  strip(&second);
  auto parsed = ParseGuid(first);
  if (!parsed) return Status::Corruption(file + ": the first line is not a class identifier");
  ObjectClass c;
  c.clsid = *parsed;
  c.name = second.empty() ? FormatGuid(*parsed) : second;
  SIMDEX_RETURN_IF_ERROR(c.MeasureDimension());
  *out = std::move(c);
  return Status::OK();
}

Status ObjectClass::Write(const std::string& dir) const {
  // Whole or not at all: a torn class file would make the index unusable.
  return WholeFile::Replace(*FileSystem::Posix(), MetricTree::FileIn(dir, kClassFile),
                            FormatGuid(clsid) + '\n' + name + '\n', true);
}

std::string ObjectClass::Id() const { return FormatGuid(clsid); }

}  // namespace simdex::api

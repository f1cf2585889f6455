/*
 * Builds a module's resource table entirely from string literals, which the compiler joins by
 * adjacency. SIMDEX_PLUGIN_RESOURCES and SIMDEX_FAMILY_RESOURCES differ only in the registration
 * script they pass to SIMDEX_KIT_RESOURCES_. That script ends with the CLSID key from
 * SIMDEX_KIT_CLASS_KEY_, and the type library comes from SIMDEX_KIT_TYPELIB_. Any argument that is
 * not a literal breaks the concatenation at compile time.
 */
#pragma once
// The resources of a plug-in module derived from its names: the registration
// script ("REGISTRY" 101), its type library ("TYPELIB" 1), IMTobject's
// library ("TYPELIB" 2, for the dispatch side), the version information and
// the module name. All arguments are string literals; the identifiers in
// braced text form.
//
//   SIMDEX_PLUGIN_RESOURCES(kResources, "GeoPoint", "Simdex.GeoPoint",
//                           "GeoPointObject", "IGeoPointObject", "GeoPointLib",
//                           CLSID_TEXT, IID_TEXT, LIBID_TEXT);
// registers one class: ProgID "<progid>.1" and the version-independent
// "<progid>" (CurVer), CLSID\{clsid} with ProgID, VersionIndependentProgID,
// Programmable, InprocServer32 (ThreadingModel Apartment) and TypeLib.
//
//   SIMDEX_FAMILY_RESOURCES(...same arguments, the family's base clsid...)
// registers a class family (platform/ClassFamily.h): the ProgID "<progid>"
// and CLSID\{base}, each marked with an empty "ClassFamily" subkey.
#include <string_view>

#include "platform/IMTobjectDispatch.h"
#include "platform/ModuleResources.h"

// "keep key CLSID" leaves the shared CLSID root in place, while "replace key" rewrites only this
// class's own key. The extra text is placed right after Programmable: it is empty for a single
// class, and the ClassFamily subkey for a family.
#define SIMDEX_KIT_CLASS_KEY_(clsid, klass, progid, verprogid, libid, extra) \
  "keep key CLSID {\n"                                                       \
  "  replace key '" clsid "' = '" klass                                      \
  " Class' {\n"                                                              \
  "    key ProgID = '" progid                                                \
  "'\n"                                                                      \
  "    key VersionIndependentProgID = '" verprogid                           \
  "'\n"                                                                      \
  "    replace key Programmable\n" extra                                     \
  "    key InprocServer32 = '%MODULE%' {\n"                                  \
  "      value ThreadingModel = 'Apartment'\n"                               \
  "    }\n"                                                                  \
  "    key TypeLib = '" libid                                                \
  "'\n"                                                                      \
  "  }\n"                                                                    \
  "}\n"

// Declares one dual interface that adds nothing to IDispatch, and one coclass whose default
// interface it is. This matches ByteClass::classInterface, which ByteObject answers with
// IMTobject's own description.
#define SIMDEX_KIT_TYPELIB_(module, klass, iface, library, clsid, iid, libid) \
  "library " library " " libid " 1.0 409 \"" module                           \
  " 1.0 Type Library\"\n"                                                     \
  "interface " iface " " iid " dual : IDispatch \"" iface                     \
  " Interface\"\n"                                                            \
  "end\n"                                                                     \
  "coclass " klass " " clsid " \"" klass                                      \
  " Class\"\n"                                                                \
  "  default " iface                                                          \
  "\n"                                                                        \
  "end\n"

// OriginalFilename adds ".DLL" to the module name, so "SimdexBits" gives SimdexBits.DLL.
#define SIMDEX_KIT_VERSION_(module)                                      \
  "FileVersion=1.0.0.1\nProductVersion=1.0.0.1\nFileDescription=" module \
  " Module\nInternalName=" module "\nOriginalFilename=" module ".DLL\n"

// Five entries: the registration script under kRegistryScriptId, the module's type library as 1,
// IMTobject's library as 2 (built from two texts), the version text, and the module name as a
// string.
#define SIMDEX_KIT_RESOURCES_(name, module, script, typelib)                                      \
  SIMDEX_RESOURCE_TABLE(name, {::simdex::kRegistryResource, ::simdex::kRegistryScriptId, script}, \
                        {::simdex::kTypeLibResource, 1, typelib},                                 \
                        {::simdex::kTypeLibResource, 2, ::simdex::kIMTobjectLibraryLine,          \
                         ::simdex::kIMTobjectInterfaceText},                                      \
                        {::simdex::kVersionResource, 1, SIMDEX_KIT_VERSION_(module)},             \
                        {::simdex::kStringResource, ::simdex::kModuleNameStringId, module})

// Writes a versioned ProgID and a version-independent one. For example, "Simdex.GeoPoint.1" and
// "Simdex.GeoPoint" both point at the clsid, the second has CurVer pointing to the first, and the
// class key names the same two.
#define SIMDEX_PLUGIN_RESOURCES(name, module, progid, klass, iface, library, clsid, iid, libid)    \
  SIMDEX_KIT_RESOURCES_(name, module,                                                              \
                        "key '" progid ".1' = '" klass                                             \
                        " Class' {\n"                                                              \
                        "  key CLSID = '" clsid                                                    \
                        "'\n"                                                                      \
                        "}\n"                                                                      \
                        "key '" progid "' = '" klass                                               \
                        " Class' {\n"                                                              \
                        "  key CLSID = '" clsid                                                    \
                        "'\n"                                                                      \
                        "  key CurVer = '" progid                                                  \
                        ".1'\n"                                                                    \
                        "}\n" SIMDEX_KIT_CLASS_KEY_(clsid, klass, progid ".1", progid, libid, ""), \
                        SIMDEX_KIT_TYPELIB_(module, klass, iface, library, clsid, iid, libid))

// The family has only the plain ProgID, which is used as both ProgID and VersionIndependentProgID,
// and clsid is the family base. Member ProgIDs such as "Simdex.Bits.Hamming.256" get no key of
// their own in this script.
#define SIMDEX_FAMILY_RESOURCES(name, module, progid, klass, iface, library, clsid, iid, libid) \
  SIMDEX_KIT_RESOURCES_(name, module,                                                           \
                        "key '" progid "' = '" klass                                            \
                        " Class' {\n"                                                           \
                        "  key CLSID = '" clsid                                                 \
                        "'\n"                                                                   \
                        "  replace key ClassFamily\n"                                           \
                        "}\n" SIMDEX_KIT_CLASS_KEY_(clsid, klass, progid, progid, libid,        \
                                                    "    replace key ClassFamily\n"),           \
                        SIMDEX_KIT_TYPELIB_(module, klass, iface, library, clsid, iid, libid))

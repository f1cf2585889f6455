#pragma once
// What the fuzz targets share: the vector plug-in of the build registered in
// a registry of the process's own, and an active parameter block of its
// VectorA class (no index behind it).
#include <cstddef>
#include <cstdint>
#include <span>

#include "m_trees/TreeParameters.h"

namespace simdex::fuzz {

// Registers the VectorA module once; stops the process when it cannot.
void RegisterVectorModule();
// A parameter block of VectorA made active for the rest of the process.
TreeParameters& ActiveVectorParameters();

// The fuzz input as bytes.
inline std::span<const std::byte> Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

}  // namespace simdex::fuzz

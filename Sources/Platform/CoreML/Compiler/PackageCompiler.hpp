// Compiles an uncompiled Core ML model into a compiled folder (X.mlmodelc) that MLModel::load reads.
//
// Input: an .mlpackage folder
//   X.mlpackage/Manifest.json                      fileFormatVersion "1.0.0", itemInfoEntries {id: {path, ...}},
//                                                  rootModelIdentifier (the entry of the model file)
//   X.mlpackage/Data/com.apple.CoreML/model.mlmodel  the serialized Model (an ML Program)
//   X.mlpackage/Data/com.apple.CoreML/weights/*.bin  weight blobs (blob storage v2)
// or a bare .mlmodel file (its folder then plays the part of Data/com.apple.CoreML).
//
// Output folder: model.mil (the program as text), weights/ (every blob file the program references, copied byte
// for byte: BLOBFILE offsets stay valid), metadata.json and coremldata.bin. Every referenced blob is checked
// (path inside the package, sentinel, data type, size within the file) before anything is written, since
// packages come from the network.
#pragma once

#include <filesystem>

namespace coreml::compiler {

// Compiles into a fresh temporary folder of its own and returns the path of the compiled folder inside it
// ("<temporary>/X.mlmodelc"). Throws CompileError; nothing is left behind on failure.
std::filesystem::path compileModelPackage(const std::filesystem::path& at);

// Compiles into `destination`, which must not exist yet. Throws CompileError; on failure `destination` is removed.
void compileModelPackage(const std::filesystem::path& at, const std::filesystem::path& destination);

} // namespace coreml::compiler

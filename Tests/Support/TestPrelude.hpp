// What every test source starts with (cmake/OndrelTargets.cmake, ondrel_test_prelude): GoogleTest, JSON and the
// build's paths.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/BuildPaths.hpp"

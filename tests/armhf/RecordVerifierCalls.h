/// Makes the verifier tests use RecordingVerifyFile wherever they name VerifyFile.
///
/// Force-included (-include) into the recording build of tests/VerifyFileTest.cpp only, so that
/// the tests themselves stay exactly as the host runs them.
#pragma once

#include "RecordingVerifyFile.h"

#define VerifyFile RecordingVerifyFile

// OndrelAudio: captures the default microphone as 16 kHz mono float frames on standard output.
#include "OndrelAudio/CaptureSession.hpp"
#include "OndrelAudio/Helper.hpp"

int main() {
    ondrelaudio::targetSampleRate = 16000.0;
    ondrelaudio::runHelper();
}

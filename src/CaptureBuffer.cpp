#include "CaptureBuffer.h"

unsigned int DevicePeriods(const std::string& api, unsigned int blockFrames)
{
    if (api != "alsa" || blockFrames == 0) {
        return 0;
    }
    const unsigned int periods = (DeviceBufferFrames + blockFrames - 1) / blockFrames;
    // RtAudio's ALSA backend takes fewer than 2 as none asked (and asks 4).
    return periods < 2 ? 2 : periods;
}

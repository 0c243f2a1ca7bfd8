#pragma once
// The GStreamer engine behind the media sub-graphs: one pipeline per source, ending in an
// appsink that hands decoded frames to the compositor's stream sink. Nothing of
// GStreamer shows through this header.
#include <memory>
#include <string_view>

#include <graphsmith/MediaGraph.h>

namespace graphsmith {

// Starts GStreamer once per process and adds our own elements (the network receiver and
// the still-picture source) from pluginDir, the player's plug-in folder; an empty folder
// adds nothing. False when GStreamer cannot start.
bool InitMedia(std::string_view pluginDir);

// Builds file, in-memory picture and network-stream graphs; starts GStreamer when the
// player has not. Null when GStreamer cannot start.
std::shared_ptr<IMediaGraphFactory> CreateGstGraphFactory();

// Linear gain for a volume in hundredths of a decibel: -10000 and below is silence.
double HundredthsDbToGain(long hundredthsDb);

}  // namespace graphsmith

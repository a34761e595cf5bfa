// ORVReadSignPic: the size query that lets the user choose a seal and
// remembers it, and the fetch that hands the seal's picture to the host.
#pragma once

namespace vz::yastel {

// See ORVReadSignPic in plugin/Yastel.h. The remembered seal is the plug-in's
// one piece of state; the host calls from one thread.
int readSignPicture(unsigned long session, unsigned char* picture, unsigned long* length);

}  // namespace vz::yastel

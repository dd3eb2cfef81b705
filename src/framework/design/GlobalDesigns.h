#pragma once

class TDesigns;

// The process's stored designs and component classes, filled before the
// runner starts and only read afterwards.
TDesigns& GlobalDesigns();

/* kx_events: motion events from a stream of foreground masks (the public
 * API is korvix/events.h; this module has no functions beyond it). */
#ifndef KX_EVENTS_H
#define KX_EVENTS_H

#include <korvix/events.h>

#endif

# Asks an X window to close the way a window manager does: WM_DELETE_WINDOW.
# Usage: close_window.py DISPLAY WINDOW_ID
import sys

from Xlib import X, display, protocol

d = display.Display(sys.argv[1])
window = d.create_resource_object('window', int(sys.argv[2]))
protocols = d.intern_atom('WM_PROTOCOLS')
delete = d.intern_atom('WM_DELETE_WINDOW')
event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                     data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
# A round trip, not a flush: a client that writes its request and hangs up at
# once can be read by a busy X server as data and hang-up together, and the
# server then drops the client without carrying the request out. The reply
# says the request was.
d.sync()
d.close()

#!/usr/bin/env python3
"""A loopback SMTP server for the companion's mail tests, on aiosmtpd.

usage: smtp_sink.py PORT DIR

Each accepted message N is written to DIR as N.eml (the message), N.rcpt (the envelope
recipients, one a line) and N-K.<ext> for each attachment. DIR/ready appears once the
server listens. It stops on SIGTERM.
"""
import email
import email.policy
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, str(n))
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        k = 0
        for part in message.iter_attachments():
            k += 1
            name = part.get_filename() or "attachment"
            ext = name.rsplit(".", 1)[-1] if "." in name else "bin"
            with open("%s-%d.%s" % (base, k, ext), "wb") as f:
                f.write(part.get_payload(decode=True))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.content)
        with open(base + ".rcpt", "w") as f:
            f.write("\n".join(envelope.rcpt_tos) + "\n")
        # The message file appears last: a reader that sees it sees everything.
        os.rename(base + ".eml.part", base + ".eml")
        return "250 Message accepted"


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    controller = Controller(Sink(folder), hostname="127.0.0.1", port=port)
    controller.start()
    open(os.path.join(folder, "ready"), "w").close()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()

"""Reads HTML on stdin and prints what an injection would have added: an element outside the
allowed set, an event-handler attribute, or a script scheme in a URL attribute. Prints nothing
for a clean page."""
import html.parser
import sys

ALLOWED = set(sys.argv[1].split(",")) if len(sys.argv) > 1 else None
URL_ATTRS = {"href", "src", "action", "formaction", "xlink:href"}


class Check(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        if ALLOWED is not None and tag not in ALLOWED:
            self.found.append("element " + tag)
        for name, value in attrs:
            if name.startswith("on"):
                self.found.append("attribute %s on %s" % (name, tag))
            if name in URL_ATTRS and value and value.strip().lower().startswith(("javascript:", "data:", "vbscript:")):
                self.found.append("scheme in %s=%r" % (name, value))


c = Check()
c.feed(sys.stdin.read())
c.close()
for f in c.found:
    print(f)

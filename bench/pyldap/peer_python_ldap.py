# URI and BASE are set by the run script.
# Debian's python3-ldap: the paged search, each entry a dict of decoded str lists.
import ldap
from ldap.controls import SimplePagedResultsControl

l = ldap.initialize(URI)
page = SimplePagedResultsControl(True, size=1000, cookie="")
out = {}
while True:
    msgid = l.search_ext(BASE, ldap.SCOPE_SUBTREE, "(objectClass=user)", serverctrls=[page])
    _, data, _, controls = l.result3(msgid)
    for dn, attrs in data:
        if dn:
            out[dn] = {k: [v.decode("utf-8", "surrogateescape") for v in vs] for k, vs in attrs.items()}
    cookies = [c.cookie for c in controls if c.controlType == SimplePagedResultsControl.controlType]
    if not cookies or not cookies[0]:
        break
    page.cookie = cookies[0]
print(len(out), sum(len(e) + 1 for e in out.values()))

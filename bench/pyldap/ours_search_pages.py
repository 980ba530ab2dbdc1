# URI and BASE are set by the run script.
import pyldap
c = pyldap.PyLdapClient(ldap_server_name=URI)
# Aliases not dereferenced, as the peers ask (the client's default is "always").
c.search_aliases = 0
assert c.connect([]), c.result_string()
c.search_page_size = 1000
entries = attributes = 0
while True:
    assert c.search(BASE, False, "(objectClass=user)", None), c.result_string()
    for r in c.search_result():
        entries += 1
        attributes += len(r.object_attributes) + 1
    if not c.search_cookie:
        break
print(entries, attributes)

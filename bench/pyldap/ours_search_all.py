# URI and BASE are set by the run script.
import pyldap
c = pyldap.PyLdapClient(ldap_server_name=URI)
# Aliases not dereferenced, as the peers ask (the client's default is "always").
c.search_aliases = 0
assert c.connect([]), c.result_string()
d = c.search_all(BASE, "(objectClass=user)")
print(len(d), sum(len(e) for e in d.values()))

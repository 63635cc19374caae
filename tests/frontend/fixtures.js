// A catalog shaped like the built-in one: 11 providers, 20 variants, 2 relays, 3 targets.
// Endpoints are placeholders; the page only reads names, filters and which endpoints exist.
'use strict';

const v = (id, name, filters, { doh = true, dot = true, doq = false } = {}) => ({
  id, name, filters,
  ...(doh ? { doh: `https://${id}.resolver.test/dns-query` } : {}),
  ...(dot ? { dotHost: `${id}.resolver.test` } : {}),
  ...(doq ? { doq: `${id}.resolver.test:853` } : {}),
  bootstrap: ['192.0.2.1'],
});

const catalog = [
  { id: 'dnssb', name: 'dns.sb', country: 'Germany', cc: 'DE', website: 'https://dns.sb.test/',
    logging: 'States no logging; DNSSEC enabled.',
    variants: [v('unfiltered', 'Unfiltered', [])] },
  { id: 'dnsforge', name: 'dnsforge', country: 'Germany', cc: 'DE', website: 'https://www.dnsforge.test/',
    logging: 'States no logging; query log disabled.',
    variants: [
      v('normal', 'Normal', ['ads', 'trackers', 'malware'], { doq: true }),
      v('clean', 'Clean', ['ads', 'trackers', 'malware', 'family'], { doq: true }),
      v('hard', 'Hard', ['ads', 'trackers', 'malware', 'strict'], { doq: true }),
      v('blank', 'Blank', [], { doq: true }),
    ] },
  { id: 'ledns', name: 'le_dns', country: 'France', cc: 'FR', website: 'https://ledns.test/',
    logging: 'Routine query logging disabled; some data kept for troubleshooting and abuse prevention.',
    variants: [v('unfiltered', 'Unfiltered', [], { doq: true })] },
  { id: 'adguard', name: 'AdGuard DNS', country: 'Cyprus', cc: 'CY', website: 'https://adguard-dns.test/',
    logging: 'No logging statement on the public DNS page.',
    variants: [
      v('default', 'Default', ['ads', 'trackers'], { doq: true }),
      v('unfiltered', 'Non-filtering', [], { doq: true }),
      v('family', 'Family', ['ads', 'trackers', 'family'], { doq: true }),
    ] },
  { id: 'dnsbunker', name: 'DNSBunker', country: 'Germany', cc: 'DE', website: 'https://dnsbunker.test/',
    logging: 'States no query logs. Encrypted DNS only.',
    variants: [v('default', 'Default', ['ads', 'trackers', 'malware'], { doq: true })] },
  { id: 'appliedprivacy', name: 'Applied Privacy', country: 'Austria', cc: 'AT', website: 'https://appliedprivacy.test/',
    logging: "See the operator's privacy policy. Encrypted DNS only; DoH is best-effort.",
    variants: [v('unfiltered', 'Unfiltered', [])] },
  { id: 'ffmuc', name: 'FFMUC', country: 'Germany', cc: 'DE', website: 'https://ffmuc.test/',
    logging: 'States no query logging; short-lived technical logs with shortened IPs.',
    variants: [v('unfiltered', 'Unfiltered', [], { doq: true })] },
  { id: 'digitalcourage', name: 'Digitalcourage', country: 'Germany', cc: 'DE', website: 'https://digitalcourage.test/',
    logging: 'States no logging except on errors, without client IP. DNS-over-TLS only.',
    variants: [v('unfiltered', 'Unfiltered', [], { doh: false })] },
  { id: 'dns4eu', name: 'DNS4EU', country: 'Czechia', cc: 'CZ', website: 'https://dns4eu.test/',
    logging: 'Client IP anonymised before logging. Rate-limited; meant for individuals.',
    caveat: 'Court-ordered domain blocks apply to every variant, including Unfiltered.',
    caveatShort: 'Court-ordered blocks apply',
    variants: [
      v('protective', 'Protective', ['malware']),
      v('child', 'Protective + child', ['malware', 'family']),
      v('noads', 'Protective + no ads', ['malware', 'ads']),
      v('child-noads', 'Protective + child + no ads', ['malware', 'family', 'ads']),
      v('unfiltered', 'Unfiltered', []),
    ] },
  { id: 'nksc', name: 'NKSC DNS užkarda', country: 'Lithuania', cc: 'LT', website: 'https://nksc.test/',
    logging: 'No logging statement found. Offered to internet users in Lithuania.',
    caveat: 'Also blocks domains under Lithuanian court and regulator orders.',
    caveatShort: 'Court-ordered blocks apply',
    variants: [v('default', 'Default', ['malware'])] },
  { id: 'certlv', name: 'CERT.LV DNS ugunsmūris', country: 'Latvia', cc: 'LV', website: 'https://certlv.test/',
    logging: 'CERT.LV receives the IP addresses that requested the malicious domains on its list.',
    caveat: "Also applies Latvian regulator blocklists (media, gambling, consumer protection). The encrypted host name of this resolver comes from the server's certificate, not from CERT.LV's documentation.",
    caveatShort: 'Regulator blocklists apply',
    variants: [v('default', 'Default', ['malware'])] },
];

const oblivious = {
  relays: [
    { id: 'numa', name: 'Numa', where: 'Germany', cc: 'DE', url: 'https://relay1.test/relay', bootstrap: ['192.0.2.7'] },
    { id: 'sh2o', name: 'sh2o', where: 'Spain', cc: 'ES', url: 'https://relay2.test/proxy', bootstrap: ['192.0.2.8'] },
  ],
  targets: [
    { id: 'dnscrypt-fra', name: 'odoh.test Frankfurt', cc: 'DE', odoh: 'https://fra.odoh.test/dns-query', bootstrap: [] },
    { id: 'dnscrypt-dus', name: 'odoh.test Düsseldorf', cc: 'DE', odoh: 'https://dus.odoh.test/dns-query', bootstrap: [] },
    { id: 'dnscrypt-ams', name: 'odoh.test Amsterdam', cc: 'NL', odoh: 'https://ams.odoh.test/dns-query', bootstrap: [] },
  ],
};

const defaults = {
  selection: ['dnssb:unfiltered', 'ffmuc:unfiltered', 'ledns:unfiltered'],
  mode: 'priority',
  protocol: 'auto',
};

module.exports = { catalog, oblivious, defaults };

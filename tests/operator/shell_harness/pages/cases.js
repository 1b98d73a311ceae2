// Payloads both pages know: the receiver must get exactly these, and none may run.
window.HOSTILE = [
  '");window.__pwned=1;//',
  "');window.__pwned=1;//",
  '</script><script>window.__pwned=1</script>',
  'line\u2028separator\u2029paragraph',
  '`${window.__pwned=1}`',
  '\\"); window.__pwned = 1; ("',
  { numbers: [5, 12, 40], note: '</SCRIPT>', nested: { s: '\u2028</script>' } },
  ['\u0000\u001f', '\ud83d\ude00', 'é中'],
  null,
  12.5,
  true
];

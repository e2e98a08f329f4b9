// The page's mock of the service as a program of its own, for runs of the real window:
//
//   node mock_service.mjs --ports P1,P2 [--state FILE] [--approve-after SECONDS]
//
// Listens on 127.0.0.1 at the two ports (primary, mirror), merges the JSON record in FILE into
// its state (for example servers pointing at the test kit's fake node), and with --approve-after
// approves every device code that many seconds after it was handed out, as a person with a
// phone would. Prints "mock ready P1 P2" once both ports listen; ends on SIGTERM or SIGINT.
// The control API (/__mock/...) is the library's, on both ports.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { startMockService } = await import(join(here, '..', '..', '..', 'ui', 'test', 'mock-service', 'index.js'));

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const ports = (option('--ports') ?? '0,0').split(',').map(Number);
if (ports.length !== 2 || ports.some((p) => !Number.isInteger(p) || p < 0 || p > 65535)) {
  console.error('usage: mock_service.mjs --ports P1,P2 [--state FILE] [--approve-after SECONDS]');
  process.exit(2);
}
const mock = await startMockService({ ports });
const stateFile = option('--state');
if (stateFile) mock.setState(JSON.parse(readFileSync(stateFile, 'utf8')));

const approveAfter = option('--approve-after');
if (approveAfter !== undefined) {
  const waitMs = Number(approveAfter) * 1000;
  const seen = new Map();
  setInterval(() => {
    for (const [code, entry] of Object.entries(mock.state().deviceCodes)) {
      if (!seen.has(code)) seen.set(code, Date.now());
      if (!entry.approved && Date.now() - seen.get(code) >= waitMs) {
        mock.approveDeviceCode(code);
        console.log(`approved ${entry.user_code}`);
      }
    }
  }, 200).unref();
}

const stop = async () => {
  await mock.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
console.log(`mock ready ${mock.ports.join(' ')}`);

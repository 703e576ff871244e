import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkDist } from './dist-rules.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dir = resolve(process.argv[2] ?? resolve(here, '../../dist'));
const problems = checkDist(dir);
if (problems.length) {
  console.error(`front-end build check failed for ${dir}:`);
  for (const p of problems) console.error(`  - ${p}`);
  process.exit(1);
}
console.log(`front-end build check passed: ${dir} holds the six assets`);

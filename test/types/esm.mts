// The ES module entry resolves to the same declarations.
import { xxh128, lz4 } from 'velmor';

const digest: string = xxh128('x', 'hex');
const size: number = lz4.compressBound(10);
// @ts-expect-error no such export
import { hashEverything } from 'velmor';
void [digest, size, hashEverything];

// Quitting while an orchestrated recording runs, both ways, and from the user
// menu where no tray icon shows (a run without a display); each ends its program.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveBinaries, Program, until } from './support/harness';
import { calls, nativeState, recordFromHeader, startOrchestrated } from './support/recording';

async function openQuitDialog(program: Program, page: Page) {
  await program.control.request({ op: 'emit', event: 'external-try-quit-while-recording', payload: null });
  const dialog = page.getByRole('dialog').filter({ hasText: "You're still recording, are you sure you want to quit?" });
  await dialog.waitFor();
  return dialog;
}

const exited = (program: Program) => until('the program\'s end', () => program.child!.exitCode !== null, 30_000);

describe.skipIf(!haveBinaries())('save and quit', () => {
  let program: Program;
  let page: Page;
  beforeAll(async () => { ({ program, page } = await startOrchestrated()); });
  afterAll(() => program.stop());

  it('saves under the typed name, says so, and the program ends', async () => {
    await recordFromHeader(program, page);
    const paths = (await nativeState(program))!.recording_state.recording_file_paths!;
    const dialog = await openQuitDialog(program, page);
    const field = dialog.getByPlaceholder('Enter a filename');
    expect(await field.inputValue()).toBe(paths.at(-1)!.split('/').pop()!.replace(/\.[^.]*$/, ''));
    await field.fill('Quarterly <review>');
    await dialog.getByRole('button', { name: 'Save And Quit' }).click();
    await dialog.getByText('Saving... The app will close when finished').waitFor();
    expect((await calls(page, 'cmd_try_quit_while_recording')).map((c) => c.args)).toEqual([{ recordingName: 'Quarterly <review>' }]);
    await exited(program);
    expect(await calls(page, 'cmd_force_quit')).toHaveLength(0);
  });
});

describe.skipIf(!haveBinaries())('quit without saving', () => {
  let program: Program;
  let page: Page;
  beforeAll(async () => { ({ program, page } = await startOrchestrated()); });
  afterAll(() => program.stop());

  it('force-quits and the program ends', async () => {
    await recordFromHeader(program, page);
    const dialog = await openQuitDialog(program, page);
    await dialog.getByRole('button', { name: 'Quit Without Saving' }).click();
    await exited(program);
    expect(await calls(page, 'cmd_try_quit_while_recording')).toHaveLength(0);
  });
});

describe.skipIf(!haveBinaries())('the user menu\'s quit without a tray icon', () => {
  let program: Program;
  let page: Page;
  beforeAll(async () => { ({ program, page } = await startOrchestrated()); });
  afterAll(() => program.stop());

  it('asks first while recording, as the tray\'s quit does, and the program ends', async () => {
    await recordFromHeader(program, page);
    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Quit Tolvex' }).click();
    const dialog = page.getByRole('dialog').filter({ hasText: "You're still recording, are you sure you want to quit?" });
    await dialog.waitFor();
    expect(program.child!.exitCode).toBeNull();
    await dialog.getByRole('button', { name: 'Quit Without Saving' }).click();
    await exited(program);
    expect(await calls(page, 'cmd_quit_app')).toHaveLength(1);
  });
});

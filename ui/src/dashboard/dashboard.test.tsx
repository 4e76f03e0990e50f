import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { bridge } from '../test/fakeBridge';
import { serve } from '../test/fakeApi';
import { clearRequestCache } from '../lib/http';
import { toast } from '../components/Toasts';
import { gates } from '../lib/gates';
import { IDLE_STATE, RecordingFlowContext, type RecordingFlow, type RecordingState } from '../recording/model';
import { Transcript, type TranscriptMessage } from './transcript';
import { LiveDashboardPage, OPTED_OUT_TEXT } from './LiveDashboardPage';

afterEach(() => { bridge().reset(); clearRequestCache(); localStorage.clear(); for (const t of toast.all()) toast.close(t.id); });

const msg = (type: string, id: string, start: number, words: string[]): TranscriptMessage =>
  ({ type, data: { id, speaker: 'A', startTimeMs: start, endTimeMs: start + 1000,
                   words: words.map((w, i) => ({ word: w, startTimeMs: start + i, endTimeMs: start + i + 1 })) } });

describe('the live transcript', () => {
  it('keeps finished turns and only the newest fragment of each unfinished id', () => {
    const t = new Transcript();
    t.add([msg('partial', '1', 0, ['hel'])]);
    t.add([msg('partial', '1', 0, [' hello ', 'wor'])]);
    t.add([msg('partial', '2', 2000, ['next'])]);
    expect(t.rows().map((r) => [r.id, r.text, r.final])).toEqual([['1', 'hello wor', false], ['2', 'next', false]]);
    t.add([msg('turn', '1', 0, [' hello', 'world '])]);
    t.add([msg('partial', '1', 0, ['late'])]);
    expect(t.rows().map((r) => [r.id, r.text, r.final])).toEqual([['1', 'hello world', true], ['2', 'next', false]]);
    for (let i = 0; i < 500; i++) t.add([msg('partial', '3', 4000, ['w' + i])]);
    expect(t.size()).toEqual({ turns: 1, fragments: 2 });
  });

  it('on its first pass takes only the fragments that start after the last finished turn', () => {
    const t = new Transcript();
    t.add([msg('partial', 'a', 0, ['old']), msg('turn', 'b', 1000, ['done']), msg('partial', 'c', 3000, ['new'])]);
    expect(t.rows().map((r) => r.id)).toEqual(['b', 'c']);
    t.add([msg('partial', 'd', 0, ['later, but early'])]);
    expect(t.rows().map((r) => r.id)).toEqual(['b', 'c', 'd']);
  });
});

function flowOf(state: Partial<RecordingState>, abortOptedOut = vi.fn(async () => {})): RecordingFlow {
  return { state: { ...IDLE_STATE, ...state }, orchestrated: true, flowId: 1, stopSignalled: false,
           start: vi.fn(async () => {}), stop: vi.fn(async () => {}), abortOptedOut };
}

function renderPage(flow: RecordingFlow, path = '/dashboard/s1/transcript') {
  return render(
    <RecordingFlowContext.Provider value={flow}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/dashboard/:sessionId/*" element={<LiveDashboardPage />} />
          <Route path="/home" element={<p>home page</p>} />
        </Routes>
      </MemoryRouter>
    </RecordingFlowContext.Provider>);
}

describe('the live dashboard', () => {
  it('starts the title at the default and sends every edit', async () => {
    serve({ '/sessions/s1': { id: 's1' } });
    const start = new Date(2026, 2, 4, 9, 30).getTime();
    renderPage(flowOf({ step: 'CURRENTLY_RECORDING', sessionId: 's1', recordingStartTime: start }));
    const field = await screen.findByLabelText('Recording title') as HTMLInputElement;
    expect(field.value).toMatch(/^New Recording on Mar 4, 9:30/);
    fireEvent.change(field, { target: { value: 'Planning' } });
    fireEvent.change(field, { target: { value: 'Planning <b>' } });
    expect(bridge().calls.filter((c) => c.cmd === 'cmd_set_recording_title').map((c) => c.args))
      .toEqual([{ title: 'Planning' }, { title: 'Planning <b>' }]);
  });

  it('takes the associated event\'s title as the default, and shows no field when idle', async () => {
    serve({ '/sessions/s1': { id: 's1', title: 'Stored title' } });
    const { unmount } = renderPage(flowOf({ step: 'CURRENTLY_RECORDING', sessionId: 's1', associatedEvent: { id: 1, title: 'Weekly sync' } }));
    expect((await screen.findByLabelText('Recording title') as HTMLInputElement).value).toBe('Weekly sync');
    unmount();
    renderPage(flowOf({}));
    await screen.findByText('Stored title');
    expect(screen.queryByLabelText('Recording title')).toBeNull();
  });

  it.each([
    ['this session records', { step: 'CURRENTLY_RECORDING', sessionId: 's1' }, 1],
    ['another session records', { step: 'CURRENTLY_RECORDING', sessionId: 's2' }, 0],
    ['nothing records', {}, 0],
  ] as const)('on a participant\'s opt-out while %s: the text, home, and the abort only of this recording', async (_, state, aborts) => {
    serve({ '/sessions/s1': { id: 's1', opt_out: true } });
    const abort = vi.fn(async () => {});
    renderPage(flowOf(state as Partial<RecordingState>, abort));
    await screen.findByText('home page');
    expect(abort).toHaveBeenCalledTimes(aborts);
    expect(toast.all().map((t) => t.text)).toContain(OPTED_OUT_TEXT);
  });

  it.each([[false, true, 'e1'], [true, false, 'e2']])('with the live stream gate %s the empty transcript says so (not connected: %s), until a turn comes', async (gate, notConnected, id) => {
    vi.spyOn(gates, 'check').mockImplementation((name) => gate && name === 'desktop_new_audio_pipeline');
    serve({ [`/sessions/${id}`]: { id } });
    renderPage(flowOf({ step: 'CURRENTLY_RECORDING', sessionId: id }), `/dashboard/${id}/transcript`);
    await screen.findByText('The transcript appears here as people speak.');
    expect(screen.queryByText(/not connected/) !== null).toBe(notConnected);
    if (!gate) return;
    await new Promise((r) => setTimeout(r, 0));
    act(() => bridge().fire('broadcast-transcript', msg('turn', 't1', 0, ['Hello'])));
    await waitFor(() => expect(screen.queryByText('The transcript appears here as people speak.')).toBeNull());
    vi.restoreAllMocks();
  });

  it('shows no panel while this session records, and the panel after it', async () => {
    serve({ '/sessions/s1': { id: 's1' } });
    bridge().handle('cmd_get_upload_queue', () => []);
    const { unmount } = renderPage(flowOf({ step: 'CURRENTLY_RECORDING', sessionId: 's1' }));
    await screen.findByLabelText('Recording title');
    await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
    expect(screen.queryByLabelText('Post-recording panel')).toBeNull();
    unmount();
    renderPage(flowOf({ step: 'STOPPED_RECORDING', sessionId: 's1' }));
    await waitFor(() => expect(screen.getByLabelText("Post-recording panel")).toBeTruthy());
  });
});
